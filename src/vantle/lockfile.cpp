/*
 * Turns lock file contents into LockMeta and back, decides whether a lock has gone stale, and
 * keeps the process-wide lock timing. Decoding tells three outcomes apart: a usable value, an
 * empty file with its own error, and broken content. The staleness check is a pure function of the
 * decoded times, the given now and the limit. The timing is the only state that changes here, and
 * it is read and written as a whole under one mutex.
 */
#include "vantle/lockfile.h"

#include <boost/json.hpp>
#include <mutex>

#include "platform/errors/errorf.h"

namespace vantle {
namespace {

// An absent or null member gives the zero Time without an error, which fileLockIsStale later
// treats as not set. Another JSON type, such as 5, or a string that does not parse is an error.
Result<timeutil::Time> TimeMember(const boost::json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return timeutil::Time{};
  if (!it->value().is_string()) {
    return Errorf("json: cannot unmarshal %s into Go struct field lockMeta.%s of type time.Time",
                  std::string_view(boost::json::to_string(it->value().kind())), key);
  }
  const auto& s = it->value().get_string();
  return timeutil::Parse(timeutil::RFC3339, std::string_view(s.data(), s.size()));
}

struct TimingState {
  std::mutex mu;
  LockTiming timing;
};

// The static is built on the first call, and the language makes that safe when several threads
// arrive together.
TimingState& timing_state() {
  static TimingState s;
  return s;
}

}  // namespace

std::string EncodeLockMeta(const LockMeta& meta) {
  boost::json::object obj;
  obj["created"] = meta.created.Format(timeutil::RFC3339Nano);
  obj["updated"] = meta.updated.Format(timeutil::RFC3339Nano);
  // Left out when empty, so a file without an owner reads back as an empty owner.
  if (!meta.owner.empty()) obj["owner"] = meta.owner;
  std::string out = boost::json::serialize(obj);
  out.push_back('\n');
  return out;
}

const Error& ErrEmptyLockfile() {
  static const Error err = errors::New("EOF");
  return err;
}

Result<LockMeta> DecodeLockMeta(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r')) ++i;
  // Told apart from cut-off JSON: "  \n" ends here, while "{" gets as far as the parser and gives
  // "unexpected EOF".
  if (i == data.size()) return ErrEmptyLockfile();
  // The first JSON value only; whatever follows it is not ours to judge.
  boost::json::parser parser;
  boost::system::error_code ec;
  // write_some stops after one complete value and does not reject what follows, where write would
  // report extra data.
  parser.write_some(data.data() + i, data.size() - i, ec);
  if (ec) {
    if (ec == boost::json::error::incomplete) return errors::New("unexpected EOF");
    return errors::New(ec.message());
  }
  boost::json::value v = parser.release();
  if (!v.is_object()) {
    return Errorf("json: cannot unmarshal %s into Go value of type lockMeta",
                  std::string_view(boost::json::to_string(v.kind())));
  }
  const auto& obj = v.get_object();
  LockMeta meta;
  auto created = TimeMember(obj, "created");
  if (!created.ok()) return created.error();
  auto updated = TimeMember(obj, "updated");
  if (!updated.ok()) return updated.error();
  meta.created = *created;
  meta.updated = *updated;
  // Unlike the times, an owner of the wrong type is ignored and stays empty.
  if (auto it = obj.find("owner"); it != obj.end() && it->value().is_string()) {
    meta.owner = std::string(it->value().get_string());
  }
  return meta;
}

bool fileLockIsStale(const LockMeta& meta, const timeutil::Time& now, timeutil::Duration stale_after) {
  const timeutil::Time& ref = meta.updated.IsZero() ? meta.created : meta.updated;
  if (ref.IsZero()) return true;
  // With a limit of 10s, a difference of exactly 10s is still fresh and 10s plus 1ns is stale. A
  // reference time ahead of now gives a negative difference, which also counts as fresh.
  return now.Round0().Sub(ref) > stale_after;
}

LockTiming GetLockTiming() {
  std::lock_guard lock(timing_state().mu);
  // The caller gets a copy, so its four durations belong together even if SetLockTiming runs right
  // after.
  return timing_state().timing;
}

void SetLockTiming(const LockTiming& timing) {
  std::lock_guard lock(timing_state().mu);
  timing_state().timing = timing;
}

}  // namespace vantle
