/*
 * Wraps another log encoder and adds configured fields to each entry. Provision sorts the
 * configured values into plain text, placeholder keys and serialized JSON, and Rebuild combines
 * that list, a replacer and the wrapped encoder into the inner encoder that Target hands out. At
 * encoding time the inner encoder works on a clone of the wrapped one, adding the entry's fields
 * first and the configured ones after them. Whatever changes the list or the wrapped encoder must
 * be followed by Rebuild, since the inner encoder holds its own pointers to both.
 */
#include "modules/logging/append_encoder.h"

#include <algorithm>

#include <boost/json.hpp>

#include "platform/json/json.h"
#include "quarnconfig/quarnconfig.h"

namespace logging {

namespace {

using Appended = AppendEncoder::Appended;

// Adds one configured field to enc, resolving a placeholder now.
void AddAppended(logger::ObjectEncoder& enc, const Appended& a, const quarn::Replacer& repl) {
  switch (a.kind) {
    case Appended::Kind::kText:
      enc.AddString(a.name, a.value);
      return;
    case Appended::Kind::kJSON:
      enc.AddReflected(a.name, a.value);
      return;
    case Appended::Kind::kPlaceholder: {
      quarn::AnyValue v;
      if (!repl.Get(a.value, v)) {
        enc.AddReflected(a.name, "null");  // no provider knows the key
        return;
      }
      // A time stays a time so that the wrapped encoder can apply its own time format; the cast
      // drops digits finer than the clock's resolution.
      if (const auto* t = v.As<timeutil::Time>()) {
        enc.AddTime(a.name, logger::TimePoint(std::chrono::duration_cast<logger::TimePoint::duration>(
                                std::chrono::nanoseconds(t->UnixNano()))));
        return;
      }
      // Other types are written as text, so a placeholder that yields the number 8080 becomes the
      // string "8080".
      enc.AddString(a.name, quarn::ToString(v));
      return;
    }
  }
}

// The encoder that does the work for AppendEncoder. Calls that add context fields reach wrapped_
// through Target, so wrapped_ accumulates them, while the field list and replacer are shared
// between clones.
class AppendingEncoder final : public ForwardingEncoder {
 public:
  AppendingEncoder(std::shared_ptr<const std::vector<Appended>> appended, std::shared_ptr<quarn::Replacer> repl,
                   std::shared_ptr<logger::Encoder> wrapped)
      : appended_(std::move(appended)), repl_(std::move(repl)), wrapped_(std::move(wrapped)) {}

  std::unique_ptr<logger::Encoder> Clone() const override {
    return std::make_unique<AppendingEncoder>(appended_, repl_, wrapped_->Clone());
  }

  void EncodeEntry(const logger::Entry& ent, std::span<const logger::Field> fields,
                   std::string& out) const override {
    // Fields are added to a clone because this method is const and wrapped_ must not carry one
    // entry's fields into the next.
    std::unique_ptr<logger::Encoder> w = wrapped_->Clone();
    // A configured field takes the place of an entry field of the same name, so that
    // the object has one member per key.
    for (const logger::Field& f : fields) {
      if (!Configured(f.key)) f.AddTo(*w);
    }
    for (const Appended& a : *appended_) AddAppended(*w, a, *repl_);
    // The fields are already in w; passing them again would write them twice.
    w->EncodeEntry(ent, {}, out);
  }

 protected:
  logger::Encoder& Target() override { return *wrapped_; }

 private:
  bool Configured(std::string_view key) const {
    // A field without a key is never displaced, even if a configured name is empty.
    if (key.empty()) return false;
    return std::any_of(appended_->begin(), appended_->end(), [&](const Appended& a) { return a.name == key; });
  }

  std::shared_ptr<const std::vector<Appended>> appended_;
  std::shared_ptr<quarn::Replacer> repl_;
  std::shared_ptr<logger::Encoder> wrapped_;
};

// A placeholder is a text that begins with "{", ends with "}" and holds one "{".
bool IsPlaceholder(std::string_view s) {
  // The size test comes first because front() on an empty view is undefined. "{a}{b}" and "host
  // {a}" both fail and stay literal text.
  return s.size() >= 2 && s.front() == '{' && s.back() == '}' && std::count(s.begin(), s.end(), '{') == 1;
}

}  // namespace

quarn::ModuleInfo AppendEncoder::QuarnModule() const {
  return {"quarn.logging.encoders.append", [] { return std::make_shared<AppendEncoder>(); }};
}

// Builds on first use, so the encoder also works when Provision has not run.
logger::Encoder& AppendEncoder::Target() {
  if (!impl_) Rebuild();
  return *impl_;
}

void AppendEncoder::Rebuild() {
  // Each part is filled in only if absent, so a rebuild keeps the encoder and replacer chosen by
  // Provision.
  if (!wrapped_.encoder) (void)wrapped_.UseDefault();
  if (!repl_) repl_ = quarn::NewReplacer();
  impl_ = std::make_shared<AppendingEncoder>(appended_, repl_, wrapped_.encoder);
}

Error AppendEncoder::Provision(quarn::Context ctx) {
  wrapped_.ctx = ctx;
  repl_ = quarn::NewReplacer();
  if (WrappedRaw.empty()) {
    if (Error err = wrapped_.UseDefault()) return err;
  } else {
    auto mod = ctx.LoadModule(*this, &AppendEncoder::WrappedRaw);
    if (!mod.ok()) return Errorf("loading fallback encoder module: %v", mod.error());
    if (Error err = wrapped_.Use(*mod)) return Errorf("loading fallback encoder module: %v", err);
  }
  auto appended = std::make_shared<std::vector<Appended>>();
  // Fields is a std::map, so the fields are appended in name order and not in the order they were
  // configured.
  for (const auto& [name, raw] : Fields) {
    Appended a;
    a.name = name;
    std::string text;
    // Unmarshal returns an error that is true on failure, so "!" means the string was decoded.
    // Only decoded strings can be placeholders; numbers, objects and the like take the JSON
    // branch.
    if (raw.bytes().starts_with("\"") && !json::Unmarshal(raw.bytes(), text)) {
      if (IsPlaceholder(text)) {
        // Only the key is kept: "{system.hostname}" is stored as "system.hostname", the form the
        // replacer lookup takes.
        a.kind = Appended::Kind::kPlaceholder;
        std::string_view key = text;
        while (!key.empty() && (key.front() == '{' || key.front() == '}')) key.remove_prefix(1);
        while (!key.empty() && (key.back() == '{' || key.back() == '}')) key.remove_suffix(1);
        a.value = std::string(key);
      } else {
        a.kind = Appended::Kind::kText;
        a.value = std::move(text);
      }
    } else {
      a.kind = Appended::Kind::kJSON;
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(raw.view(), ec);
      // Parsing and serializing again removes insignificant whitespace, so { "a": 1 } is stored as
      // {"a":1}. Text that does not parse is stored as null.
      a.value = ec ? std::string("null") : boost::json::serialize(v);
    }
    appended->push_back(std::move(a));
  }
  appended_ = std::move(appended);
  Rebuild();
  return {};
}

Error AppendEncoder::ConfigureDefaultFormat(quarn::WriterOpener& wo) {
  if (Error err = wrapped_.ConfigureDefaultFormat(wo)) return err;
  Rebuild();
  return {};
}

Error AppendEncoder::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // append
  if (d.NextArg()) return d.ArgErr();
  // Reads one line with the name as the current token and exactly one value after it. The value
  // keeps its scalar type when it is turned into JSON, and a repeated name overwrites the earlier
  // value.
  auto read_field = [&]() -> Error {
    const std::string name = d.Val();
    if (!d.NextArg()) return d.ArgErr();
    quarnfile::Scalar v = d.ScalarVal();
    if (d.NextArg()) return d.ArgErr();
    auto encoded = std::visit(
        [](const auto& x) -> Result<std::string> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return std::string("null");
          } else {
            return json::Marshal(x);
          }
        },
        v);
    if (!encoded.ok()) return d.WrapErr(encoded.error());
    Fields[name] = json::Raw(*std::move(encoded));
    return {};
  };
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub == "wrap") {
      auto json = ReadWrapQuarnfile(d);
      if (!json.ok()) return json.error();
      // The local variable json does not hide the namespace here: a name before "::" is looked up
      // only among namespaces, types and templates.
      WrappedRaw = json::Raw(*std::move(json));
    } else if (sub == "fields") {
      // Names are not compared with keywords inside this block, so a field called "wrap" or
      // "fields" can be set only here.
      for (int inner = d.Nesting(); d.NextBlock(inner);) {
        if (Error err = read_field()) return err;
      }
    } else if (Error err = read_field()) {
      return err;
    }
  }
  return {};
}

}  // namespace logging
