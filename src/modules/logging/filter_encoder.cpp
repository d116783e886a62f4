/*
 * Sends log fields through filters chosen by key path and hands the results to a wrapped encoder.
 * Provision loads the wrapped encoder and the filters and joins them in an inner working encoder,
 * to which the field calls are forwarded. Fields added ahead of an entry are filtered as they
 * arrive, those of the entry itself when it is encoded. The working encoder keeps the pointers it
 * was built with, so Rebuild has to follow a change of the filters or of the wrapped encoder.
 */
#include "modules/logging/filter_encoder.h"

#include "modules/logging/field_filters.h"
#include "quarnconfig/quarnconfig.h"

namespace logging {

namespace {

// An object whose members are filtered under prefix on their way to the encoder that
// writes the object.
class FilteredObject final : public logger::ObjectMarshaler {
 public:
  // AddObject builds this on its stack and it holds references, so it is valid just until that
  // call returns: the target has to marshal it at once and must not keep it.
  FilteredObject(const FieldFilters& filters, std::string prefix, const logger::ObjectMarshaler& m)
      : filters_(filters), prefix_(std::move(prefix)), m_(m) {}
  errors::Error MarshalLogObject(logger::ObjectEncoder& enc) const override {
    // The object writes into this layer instead of enc, so a nested object comes back through
    // AddObject and extends the prefix by one more level.
    FilteringObjectEncoder filtering(filters_, prefix_, enc);
    return m_.MarshalLogObject(filtering);
  }

 private:
  const FieldFilters& filters_;
  std::string prefix_;
  const logger::ObjectMarshaler& m_;
};

// The working encoder: the filters and a wrapped encoder of its own. Each entry is
// written on a fresh clone of the wrapped encoder.
class FilteringEncoder final : public logger::Encoder {
 public:
  FilteringEncoder(std::shared_ptr<const FieldFilters> filters, std::shared_ptr<logger::Encoder> wrapped)
      : filters_(std::move(filters)), wrapped_(std::move(wrapped)) {}

  void AddString(std::string_view k, std::string_view v) override { Top().AddString(k, v); }
  void AddInt64(std::string_view k, int64_t v) override { Top().AddInt64(k, v); }
  void AddUint64(std::string_view k, uint64_t v) override { Top().AddUint64(k, v); }
  void AddFloat64(std::string_view k, double v) override { Top().AddFloat64(k, v); }
  void AddBool(std::string_view k, bool v) override { Top().AddBool(k, v); }
  void AddDuration(std::string_view k, timeutil::Duration d) override { Top().AddDuration(k, d); }
  void AddTime(std::string_view k, logger::TimePoint t) override { Top().AddTime(k, t); }
  errors::Error AddObject(std::string_view k, const logger::ObjectMarshaler& m) override {
    return Top().AddObject(k, m);
  }
  errors::Error AddArray(std::string_view k, const logger::ArrayMarshaler& m) override {
    return Top().AddArray(k, m);
  }
  // The namespace is not added to the key path: fields that follow are still looked up by their
  // own keys.
  void OpenNamespace(std::string_view k) override { wrapped_->OpenNamespace(k); }
  void AddReflected(std::string_view k, std::string_view json) override { Top().AddReflected(k, json); }

  // The clone shares the filters, which are read-only here, but gets its own wrapped encoder, so
  // fields added to the clone do not appear in the original.
  std::unique_ptr<logger::Encoder> Clone() const override {
    return std::make_unique<FilteringEncoder>(filters_, wrapped_->Clone());
  }

  void EncodeEntry(const logger::Entry& ent, std::span<const logger::Field> fields,
                   std::string& out) const override {
    // Adding fields changes the encoder they are added to. Without the clone, the fields of one
    // entry would remain in wrapped_ and show up in the next.
    std::unique_ptr<logger::Encoder> w = wrapped_->Clone();
    FilteringObjectEncoder filtering(*filters_, {}, *w);
    for (const logger::Field& f : fields) f.AddTo(filtering);
    // The fields are already in w in their filtered form. Passing them again here would write them
    // a second time, unfiltered.
    w->EncodeEntry(ent, {}, out);
  }

 private:
  // A temporary with an empty prefix, so lookups start at the top of the key path. It lives until
  // the end of the calling statement, long enough for the one call made on it.
  FilteringObjectEncoder Top() { return FilteringObjectEncoder(*filters_, {}, *wrapped_); }

  std::shared_ptr<const FieldFilters> filters_;
  std::shared_ptr<logger::Encoder> wrapped_;
};

// Whether a filter is registered for a path below prefix.
bool AnyBelow(const FieldFilters& filters, std::string_view prefix) {
  // Keys that share a prefix are adjacent in the sorted map, so looking at the first key not below
  // prefix is enough. With "request>headers>Cookie" and "request>uri" registered,
  // "request>headers>" lands on the first and matches, while "request>tls>" lands on "request>uri"
  // and does not.
  auto it = filters.lower_bound(prefix);
  return it != filters.end() && std::string_view(it->first).starts_with(prefix);
}

}  // namespace

// Gives the filter for key at this level, or null when the field is to pass unchanged. The prefix
// already ends in ">", so "request>" and "uri" make "request>uri". A top-level key is looked up
// without a copy, and the reused path_ saves allocations for nested ones.
const LogFieldFilter* FilteringObjectEncoder::Find(std::string_view key) {
  if (filters_.empty()) return nullptr;
  std::string_view path = key;
  if (!prefix_.empty()) {
    path_.assign(prefix_);
    path_.append(key);
    path = path_;
  }
  auto it = filters_.find(path);
  return it == filters_.end() ? nullptr : it->second.get();
}

// The result goes straight to the target, so it is not looked up again even if the filter renamed
// it. A filter drops a field by returning one of kind kSkip.
void FilteringObjectEncoder::Filtered(const LogFieldFilter& filter, const logger::Field& f) {
  filter.Filter(LogField(f)).AddTo(target_);
}

void FilteringObjectEncoder::AddString(std::string_view k, std::string_view v) {
  if (const LogFieldFilter* f = Find(k)) return Filtered(*f, logger::String(k, v));
  target_.AddString(k, v);
}
void FilteringObjectEncoder::AddInt64(std::string_view k, int64_t v) {
  if (const LogFieldFilter* f = Find(k)) return Filtered(*f, logger::Int64(k, v));
  target_.AddInt64(k, v);
}
void FilteringObjectEncoder::AddUint64(std::string_view k, uint64_t v) {
  if (const LogFieldFilter* f = Find(k)) return Filtered(*f, logger::Uint64(k, v));
  target_.AddUint64(k, v);
}
void FilteringObjectEncoder::AddFloat64(std::string_view k, double v) {
  if (const LogFieldFilter* f = Find(k)) return Filtered(*f, logger::Float64(k, v));
  target_.AddFloat64(k, v);
}
void FilteringObjectEncoder::AddBool(std::string_view k, bool v) {
  if (const LogFieldFilter* f = Find(k)) return Filtered(*f, logger::Bool(k, v));
  target_.AddBool(k, v);
}
void FilteringObjectEncoder::AddDuration(std::string_view k, timeutil::Duration d) {
  if (const LogFieldFilter* f = Find(k)) return Filtered(*f, logger::Duration(k, d));
  target_.AddDuration(k, d);
}
void FilteringObjectEncoder::AddTime(std::string_view k, logger::TimePoint t) {
  if (const LogFieldFilter* f = Find(k)) return Filtered(*f, logger::Time(k, t));
  target_.AddTime(k, t);
}
errors::Error FilteringObjectEncoder::AddObject(std::string_view k, const logger::ObjectMarshaler& m) {
  // A filter on the object itself takes it whole; filters inside it are then not used.
  if (const LogFieldFilter* f = Find(k)) {
    Filtered(*f, logger::Object(k, m));
    return {};
  }
  // Under prefix "request>", the key "headers" gives "request>headers>". The closing ">" keeps a
  // filter on "request>headers2" from counting as one inside headers.
  std::string inner = prefix_;
  inner.append(k);
  inner += '>';
  // With no filter further down, the object is passed as it is, which spares a lookup for each of
  // its members.
  if (!AnyBelow(filters_, inner)) return target_.AddObject(k, m);
  FilteredObject filtered(filters_, std::move(inner), m);
  return target_.AddObject(k, filtered);
}
errors::Error FilteringObjectEncoder::AddArray(std::string_view k, const logger::ArrayMarshaler& m) {
  if (const LogFieldFilter* f = Find(k)) {
    Filtered(*f, logger::Array(k, m));
    return {};
  }
  return target_.AddArray(k, m);
}

// A filter sees the JSON as plain text. If it returns text, that is written as a string, not as
// embedded JSON.
void FilteringObjectEncoder::AddReflected(std::string_view k, std::string_view json) {
  if (const LogFieldFilter* f = Find(k)) return Filtered(*f, logger::String(k, json));
  target_.AddReflected(k, json);
}

quarn::ModuleInfo FilterEncoder::QuarnModule() const {
  return {"quarn.logging.encoders.filter", [] { return std::make_shared<FilterEncoder>(); }};
}

// Builds the working encoder on first use, so that the module also takes fields before Provision
// has run.
logger::Encoder& FilterEncoder::Target() {
  if (!impl_) Rebuild();
  return *impl_;
}

void FilterEncoder::Rebuild() {
  if (!wrapped_.encoder) (void)wrapped_.UseDefault();
  impl_ = std::make_shared<FilteringEncoder>(filters_, wrapped_.encoder);
}

// Loads the wrapped encoder, then the filters. The context is stored in wrapped_ first, ahead of
// the calls that select an encoder.
Error FilterEncoder::Provision(quarn::Context ctx) {
  wrapped_.ctx = ctx;
  if (WrappedRaw.empty()) {
    if (Error err = wrapped_.UseDefault()) return err;
  } else {
    auto mod = ctx.LoadModule(*this, &FilterEncoder::WrappedRaw);
    if (!mod.ok()) return Errorf("loading fallback encoder module: %v", mod.error());
    if (Error err = wrapped_.Use(*mod)) return Errorf("loading fallback encoder module: %v", err);
  }
  // Filled apart from filters_ and put in place once all modules have loaded, so a failure halfway
  // leaves the previous filters in use.
  auto filters = std::make_shared<FieldFilters>();
  if (!FieldsRaw.empty()) {
    auto mods = ctx.LoadModule(*this, &FilterEncoder::FieldsRaw);
    if (!mods.ok()) return Errorf("loading log filter modules: %v", mods.error());
    for (auto& [path, mod] : *mods) {
      auto filter = std::dynamic_pointer_cast<const LogFieldFilter>(mod);
      if (!filter) {
        return Errorf("loading log filter modules: module %s (%s) is not a logging.LogFieldFilter",
                      mod->QuarnModule().ID.String(), mod->TypeName());
      }
      (*filters)[path] = std::move(filter);
    }
  }
  filters_ = std::move(filters);
  Rebuild();
  return {};
}

// The wrapper may exchange its default encoder for one that suits the writer. impl_ would still
// hold the old one without the rebuild.
Error FilterEncoder::ConfigureDefaultFormat(quarn::WriterOpener& wo) {
  if (Error err = wrapped_.ConfigureDefaultFormat(wo)) return err;
  Rebuild();
  return {};
}

// Turns the block into the same raw JSON that a JSON configuration supplies; the modules are
// loaded from it later, in Provision. FieldsRaw is assigned at the very end, so a parse error
// leaves it as it was.
Error FilterEncoder::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // filter
  if (d.NextArg()) return d.ArgErr();
  std::map<std::string, json::Raw> fields;
  // Regexp filters of one path are merged into one multi_regexp after the block.
  std::map<std::string, std::vector<std::shared_ptr<RegexpFilter>>> regexps;

  // Reads one "<key path> <filter> [...]" line, with d standing on the path. The filter module
  // itself parses what follows its name.
  auto read_field = [&]() -> Error {
    const std::string path = d.Val();
    if (!d.NextArg()) return d.ArgErr();
    const std::string name = d.Val();
    auto mod = quarnfile::UnmarshalModule(d, "quarn.logging.encoders.filter." + name);
    if (!mod.ok()) return mod.error();
    if (!std::dynamic_pointer_cast<LogFieldFilter>(*mod)) {
      return d.Errf("module %s (%s) is not a logging.LogFieldFilter", (*mod)->QuarnModule().ID.String(),
                    (*mod)->TypeName());
    }
    if (auto re = std::dynamic_pointer_cast<RegexpFilter>(*mod)) {
      // This check and the one below catch a mix in either order. They also ensure that a path is
      // in fields or in regexps but not in both, so the merge after the block overwrites nothing.
      if (fields.contains(path)) return d.Errf("cannot mix regexp filters with other filter types for field %s", path);
      regexps[path].push_back(std::move(re));
      return {};
    }
    if (regexps.contains(path)) return d.Errf("cannot mix regexp filters with other filter types for field %s", path);
    if (fields.contains(path)) {
      return d.Errf("field %s already has a filter; multiple non-regexp filters per field are not supported", path);
    }
    fields[path] = json::Raw(quarnconfig::JSONModuleObject(**mod, "filter", name));
    return {};
  };

  // "wrap" and "fields" are taken as keywords at this level. A log field with one of these names
  // has to be configured inside a "fields" block, where the first word is taken as a path.
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub == "wrap") {
      auto json = ReadWrapQuarnfile(d);
      if (!json.ok()) return json.error();
      WrappedRaw = json::Raw(*std::move(json));
    } else if (sub == "fields") {
      for (int inner = d.Nesting(); d.NextBlock(inner);) {
        if (Error err = read_field()) return err;
      }
    } else if (Error err = read_field()) {
      return err;
    }
  }

  for (auto& [path, list] : regexps) {
    // One regexp line for a path stays a plain "regexp" filter; two or more become a single
    // "multi_regexp" whose operations are added in the order they were written.
    if (list.size() == 1) {
      fields[path] = json::Raw(quarnconfig::JSONModuleObject(*list[0], "filter", "regexp"));
      continue;
    }
    MultiRegexpFilter multi;
    for (const auto& re : list) {
      if (Error err = multi.AddOperation(re->RawRegexp, re->Value)) {
        return Errorf("adding regexp operation for field %s: %v", path, err);
      }
    }
    fields[path] = json::Raw(quarnconfig::JSONModuleObject(multi, "filter", "multi_regexp"));
  }
  FieldsRaw = std::move(fields);
  return {};
}

}  // namespace logging
