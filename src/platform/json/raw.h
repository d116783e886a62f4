#pragma once
// Raw: the exact bytes of one JSON value as they stood in the input (empty = absent).
// Module records keep their sub-modules in Raw fields until the loader decodes them.

#include <string>
#include <string_view>
#include <utility>

namespace json {

class Raw {
 public:
  Raw() = default;
  explicit Raw(std::string bytes) : bytes_(std::move(bytes)) {}
  explicit Raw(std::string_view bytes) : bytes_(bytes) {}
  explicit Raw(const char* bytes) : bytes_(bytes) {}

  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return bytes_.size(); }
  const std::string& bytes() const { return bytes_; }
  std::string_view view() const { return bytes_; }
  // The JSON literal null (what a member written as null decodes to).
  bool IsNull() const { return bytes_ == "null"; }
  // Releases the bytes (the loader does this once the modules are made).
  void clear() {
    bytes_.clear();
    bytes_.shrink_to_fit();
  }

  // %v prints the bytes.
  const std::string& String() const { return bytes_; }

  bool operator==(const Raw& o) const = default;

 private:
  std::string bytes_;
};

}  // namespace json
