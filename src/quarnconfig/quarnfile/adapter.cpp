/*
 * Turns Quarnfile text into JSON by parsing it into server blocks, passing those to the pluggable
 * server type and marshalling the configuration that comes back. The first stage that fails ends
 * the run and puts its error in the result. A second path builds a registered module from its id
 * and lets it read one directive from a Dispenser.
 */
#include "quarnconfig/quarnfile/adapter.h"

#include "quarnconfig/quarnfile/formatter.h"

namespace quarnfile {

AdaptResult Adapter::Adapt(std::string_view body, const Options* options) const {
  AdaptResult result;
  if (!ServerType) {
    result.err = errors::New("no server type");
    return result;
  }
  // Setup takes the options by mutable reference, so it works on a copy and the caller's map stays
  // unchanged.
  Options opts = options ? *options : Options{};
  std::string filename = "Quarnfile";
  if (auto it = opts.find("filename"); it != opts.end()) {
    if (const auto* s = std::any_cast<std::string>(&it->second); s && !s->empty()) filename = *s;
  }
  Result<std::vector<ServerBlock>> blocks = Parse(filename, body);
  if (!blocks.ok()) {
    result.err = blocks.error();
    return result;
  }
  SetupResult setup = ServerType->Setup(*blocks, opts);
  // Taken before the error check, so a failed Setup still delivers its warnings.
  result.warnings = std::move(setup.warnings);
  if (setup.err) {
    result.err = setup.err;
    return result;
  }
  if (auto w = FormattingDifference(filename, body)) result.warnings.push_back(std::move(*w));
  Result<std::string> encoded = json::Marshal(setup.config);
  if (!encoded.ok()) {
    result.err = encoded.error();
    return result;
  }
  result.json = std::move(*encoded);
  return result;
}

std::optional<warning::Warning> FormattingDifference(std::string_view filename, std::string_view body) {
  std::string text;
  text.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Only the '\r' of a CRLF pair is dropped; a lone '\r' stays and is compared.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    text.push_back(body[i]);
  }
  const std::string formatted = Format(text);
  if (formatted == text) return std::nullopt;
  std::size_t at = 0;
  while (at < text.size() && at < formatted.size() && text[at] == formatted[at]) ++at;
  int line = 1;
  for (std::size_t i = 0; i < at; ++i) line += text[i] == '\n';
  return warning::Warning{std::string(filename), line, "",
                          "Quarnfile input is not formatted; run 'quarn fmt --overwrite' to fix inconsistencies"};
}

Result<std::shared_ptr<quarn::Module>> UnmarshalModule(Dispenser& d, std::string_view id) {
  Result<quarn::ModuleInfo> info = quarn::GetModule(id);
  if (!info.ok()) return d.Errf("getting module named '%s': %v", id, info.error());
  std::shared_ptr<quarn::Module> mod = info->New();
  auto* unm = dynamic_cast<Unmarshaler*>(mod.get());
  if (!unm) return d.Errf("module %s is not a Quarnfile unmarshaler; is %s", info->ID.String(), mod->TypeName());
  // Moves d to the segment's last token, even if the module then returns an error.
  Dispenser sub = d.NewFromNextSegment();
  if (Error err = unm->UnmarshalQuarnfile(sub)) return err;
  return mod;
}

}  // namespace quarnfile
