#pragma once
// For tests only: a ResponseWriter that records what a handler sends.

#include <string>
#include <string_view>

#include "platform/http/response.h"

namespace testsupport {

class ResponseRecorder : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  Result<size_t> Write(std::string_view data) override {
    if (code == 0) WriteHeader(200);
    body.append(data);
    return data.size();
  }
  void WriteHeader(int status) override {
    if (code != 0) return;
    code = status;
    sent = header;
  }

  http::Header header;  // as the handler left it
  http::Header sent;    // as it was when the status was written
  std::string body;
  int code = 0;  // 0 until a status was written
};

}  // namespace testsupport
