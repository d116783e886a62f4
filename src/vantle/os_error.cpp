#include "vantle/os_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace vantle {

const Error& ErrNotExist() {
  static const Error err = errors::New("file does not exist");
  return err;
}

const Error& ErrExist() {
  static const Error err = errors::New("file already exists");
  return err;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string message;
  message.reserve(op.size() + path.size() + 32);
  message.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  std::vector<Error> wrapped;
  if (errnum == ENOENT) wrapped.push_back(ErrNotExist());
  if (errnum == EEXIST) wrapped.push_back(ErrExist());
  return Error::Make(std::move(message), std::move(wrapped));
}

}  // namespace vantle
