/*
 * Turns status text into a checked number, and sorts directive arguments into text and status
 * without checking the range yet.
 */
#include "modules/quarnhttp/status_config.h"

#include <vector>

#include "platform/errors/errorf.h"

namespace quarnhttp {

// On failure status keeps its old value; the range is checked before narrowing to int.
Error ParseStatus(std::string_view text, int& status) {
  int64_t v = 0;
  if (!ParseDecimalInt(text, v)) return Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
  if (v < 100 || v > 999) return Errorf("status code %d is outside 100-999", v);
  status = static_cast<int>(v);
  return {};
}

Error ReadTextOrStatusArgs(quarnfile::Dispenser& d, std::string& text, WeakString& status) {
  d.Next();  // the directive's name
  std::vector<std::string> args = d.RemainingArgs();
  if (args.size() == 1) {
    int64_t v = 0;
    // So "404" is a status, but "4040" and "000" are text.
    if (args[0].size() == 3 && ParseDecimalInt(args[0], v) && v > 0) {
      status = WeakString(args[0]);
    } else {
      text = args[0];
    }
    return {};
  }
  if (args.size() == 2) {
    text = args[0];
    status = WeakString(args[1]);
    return {};
  }
  return d.ArgErr();
}

}  // namespace quarnhttp
