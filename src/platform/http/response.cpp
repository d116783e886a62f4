/*
 * Builds the shared error values, forwards optional response operations to whichever writer
 * supports them, and supplies status texts, content sniffing and plain-text error replies. Each
 * controller method searches the Unwrap chain from the outermost writer inward and delegates to
 * the first match, or reports ErrNotSupported when there is none. The HTTP/1 connection calls
 * StatusText for its status line and DetectContentType when it commits a header that has body
 * bytes but no Content-Type. The only state kept here is the error objects.
 */
#include "platform/http/response.h"

#include <cstring>

#include "platform/errors/errorf.h"

namespace http {

// Built on first use and then shared, since function-local statics initialise once even with
// concurrent callers. The other error accessors work the same way.
const Error& ErrNotSupported() {
  static const Error e = errors::New("feature not supported");
  return e;
}
// Http1Conn returns this from Write, FlushError and a second Hijack once the connection has been
// given away.
const Error& ErrHijacked() {
  static const Error e = errors::New("http: connection has been hijacked");
  return e;
}
const Error& ErrBodyNotAllowed() {
  static const Error e = errors::New("http: request method or response status code does not allow body");
  return e;
}
// Server::Serve returns this after Shutdown or Close, so callers can tell an intended stop from a
// listener failure.
const Error& ErrServerClosed() {
  static const Error e = errors::New("http: Server closed");
  return e;
}

// The first writer offering Flusher decides the outcome: if its FlushError fails, writers further
// in are not tried.
Error ResponseController::Flush() {
  if (auto* f = Find<Flusher>()) return f->FlushError();
  return Errorf("%w", ErrNotSupported());
}

Result<Hijacked> ResponseController::Hijack() {
  if (auto* h = Find<Hijacker>()) return h->Hijack();
  return Errorf("%w", ErrNotSupported());
}

Error ResponseController::SetReadDeadline(net::Deadline t) {
  if (auto* s = Find<ReadDeadlineSetter>()) return s->SetReadDeadline(t);
  return Errorf("%w", ErrNotSupported());
}

// On an HTTP/1 connection the deadline lasts beyond the handler and covers the final flush; the
// server clears it before the connection goes idle.
Error ResponseController::SetWriteDeadline(net::Deadline t) {
  if (auto* s = Find<WriteDeadlineSetter>()) return s->SetWriteDeadline(t);
  return Errorf("%w", ErrNotSupported());
}

// Http1Conn accepts this without doing anything, so success there changes no state.
Error ResponseController::EnableFullDuplex() {
  if (auto* s = Find<FullDuplexEnabler>()) return s->EnableFullDuplex();
  return Errorf("%w", ErrNotSupported());
}

// Http1Conn is no Pusher, so over plain HTTP/1 this ends in ErrNotSupported unless a wrapper
// offers push itself.
Error ResponseController::Push(std::string_view target, const PushOptions* opts) {
  if (auto* p = Find<Pusher>()) return p->Push(target, opts);
  return Errorf("%w", ErrNotSupported());
}

// The views point at string literals and stay valid for the whole run. An unlisted code such as
// 299 gives an empty view, which the status line writer replaces with a generic phrase.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// The pattern must have its letters in upper case, because only the data byte is folded.
bool HasPrefixFold(std::string_view data, std::string_view pat) {
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); i++) {
    unsigned char a = static_cast<unsigned char>(data[i]);
    unsigned char b = static_cast<unsigned char>(pat[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Bytes such as '<' or '1' in the pattern
    // are compared exactly.
    if (b >= 'A' && b <= 'Z') a &= 0xDF;  // pattern letters match either case
    if (a != b) return false;
  }
  return true;
}

}  // namespace

// The first matching test wins, so the order matters. Empty input passes every test and ends as
// UTF-8 plain text.
std::string_view DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && IsWS(static_cast<unsigned char>(data[ws]))) ws++;
  // Only the HTML and XML tests skip leading whitespace; binary signatures must start at byte 0 of
  // data.
  std::string_view t = data.substr(ws);
  static const char* kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                                "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* p : kHtml) {
    std::string_view pat(p);
    // The tag must be followed by a space or '>', so "<b>" matches "<B" while "<body2>" matches
    // nothing. Input that stops right after the tag name does not count as HTML.
    if (HasPrefixFold(t, pat) && t.size() > pat.size()) {
      unsigned char next = static_cast<unsigned char>(t[pat.size()]);
      if (next == ' ' || next == '>') return "text/html; charset=utf-8";
    }
  }
  if (t.rfind("<?xml", 0) == 0) return "text/xml; charset=utf-8";
  if (data.rfind("%PDF-", 0) == 0) return "application/pdf";
  if (data.rfind("%!PS-Adobe-", 0) == 0) return "application/postscript";
  // This must come before the control-byte scan: ASCII text in UTF-16 is full of zero bytes and
  // would otherwise be reported as binary.
  if (data.size() >= 2 && ((data[0] == '\xFE' && data[1] == '\xFF') || (data[0] == '\xFF' && data[1] == '\xFE'))) {
    return "text/plain; charset=utf-16";
  }
  if (data.rfind("\xEF\xBB\xBF", 0) == 0) return "text/plain; charset=utf-8";
  if (data.rfind("GIF87a", 0) == 0 || data.rfind("GIF89a", 0) == 0) return "image/gif";
  if (data.rfind("\x89PNG\r\n\x1a\n", 0) == 0) return "image/png";
  if (data.rfind("\xFF\xD8\xFF", 0) == 0) return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF chunk size and are skipped. The length check comes first because
  // substr throws when its start lies past the end.
  if (data.size() >= 12 && data.rfind("RIFF", 0) == 0 && data.substr(8, 4) == "WEBP") return "image/webp";
  // The explicit length keeps the leading NUL; as a C string this pattern would be empty and match
  // everything.
  if (data.rfind(std::string_view("\x00\x00\x01\x00", 4), 0) == 0) return "image/x-icon";
  if (data.rfind("BM", 0) == 0) return "image/bmp";
  if (data.rfind(std::string_view("\x1F\x8B\x08", 3), 0) == 0) return "application/x-gzip";
  if (data.rfind(std::string_view("PK\x03\x04", 4), 0) == 0) return "application/zip";
  if (data.rfind("Rar!\x1A\x07", 0) == 0) return "application/x-rar-compressed";
  if (data.rfind(std::string_view("\x00\x61\x73\x6D", 4), 0) == 0) return "application/wasm";
  if (data.rfind("OggS\x00", 0) == 0) return "application/ogg";
  if (data.rfind("wOFF", 0) == 0) return "font/woff";
  if (data.rfind("wOF2", 0) == 0) return "font/woff2";
  for (unsigned char c : data) {
    // Tab, newline, form feed, carriage return and escape (0x1B) may occur in text, and bytes from
    // 0x80 up pass without UTF-8 validation.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Call this before the response has started: Http1Conn ignores a second final status, and the
// message would then just be added to the body.
void WriteError(ResponseWriter& w, std::string_view message, int code) {
  Header& h = w.Header();
  // A length set for the intended body would not fit this one: with 5 declared, Http1Conn refuses
  // the 19 bytes of "404 page not found" plus newline.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  // Message and newline go out in one Write.
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

}  // namespace http
