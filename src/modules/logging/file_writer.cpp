/*
 * Turns the settings of a log file, read from JSON or from a Quarnfile block, into an open writer.
 * Provision expands the placeholders in Filename and has to run before OpenWriter, which uses the
 * name as it stands. OpenWriter then creates the directories, creates the file, corrects its
 * permissions and returns either a plain descriptor writer or a rolling one. Settings left at zero
 * or empty stay so until OpenWriter, which puts in most of the defaults.
 */
#include "modules/logging/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/fs/os.h"
#include "platform/logger/rolling.h"
#include "quarn/replacer.h"

namespace logging {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// above 127 would give where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Adds the execute bit of every class that may read.
uint32_t WithSearchBits(uint32_t mode) {
  // A directory can only be entered with its execute bit, so 0640 becomes 0750: owner and group
  // gain it, others get nothing.
  if (mode & 0400) mode |= 0100;
  if (mode & 040) mode |= 010;
  if (mode & 04) mode |= 01;
  return mode;
}

// The mode word is compared without regard to case or outer blanks. Empty and "0" both mean 0700,
// "inherit" copies the nearest existing ancestor, "from_file" derives the bits from the log file's
// mode, and anything else must be octal.
Error MakeDirs(const std::string& dir, const std::string& dir_mode, uint32_t file_mode) {
  const std::string how = Lower(Trim(dir_mode));
  struct stat st;
  if (how.empty() || how == "0") return fs::MkdirAll(dir, 0700);
  if (how == "inherit") {
    if (::stat(dir.c_str(), &st) == 0) return {};
    uint32_t base = 0700;
    std::string p = dir;
    // Climbs until a parent exists. For "/var/log/a/b" with only /var/log present, it tries
    // /var/log/a and then takes the mode of /var/log. A relative path ends at "." and an absolute
    // one at "/"; both are their own parent, which stops the loop with base still 0700.
    while (true) {
      size_t slash = p.find_last_of('/');
      std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
      if (parent == p) break;
      if (::stat(parent.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return Errorf("path component %s exists and is not a directory", parent);
        // Masking drops the setuid, setgid and sticky bits, so a parent with 01777 passes on 0777.
        base = st.st_mode & 0777;
        break;
      }
      p = parent;
    }
    return fs::MkdirAll(dir, WithSearchBits(base));
  }
  if (how == "from_file") {
    if (::stat(dir.c_str(), &st) == 0) return {};
    // Owner write is forced because the log file has to be created inside: a file mode of 0440
    // gives 0550 and then 0750. Without a file mode, 0600 leads to 0700.
    return fs::MkdirAll(dir, WithSearchBits((file_mode != 0 ? file_mode : 0600) & 0777) | 0200);
  }
  auto mode = ParseFileMode(dir_mode);
  if (!mode.ok()) return Errorf("dir_mode: %w", mode.error());
  return fs::MkdirAll(dir, *mode);
}

// "1.5MiB", "100KB", "2048": decimal units count in 1000s, binary ones in 1024s.
Result<uint64_t> ParseByteSize(std::string_view s) {
  std::string text = Trim(s);
  size_t i = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  // A sign is neither digit nor dot, so "-5" ends here as well as a text without a number.
  if (i == 0) return Errorf("strconv.ParseFloat: parsing %q: invalid syntax", text.substr(0, 0));
  double num = 0;
  auto r = std::from_chars(text.data(), text.data() + i, num);
  // The scan above accepts several dots, but from_chars stops at the second, so "1.2.3" is refused
  // because not all of it was used.
  if (r.ec != std::errc() || r.ptr != text.data() + i) return Errorf("strconv.ParseFloat: parsing %q: invalid syntax", text.substr(0, i));
  std::string unit = Lower(Trim(std::string_view(text).substr(i)));
  static const std::pair<const char*, double> kUnits[] = {
      {"", 1}, {"b", 1}, {"byte", 1}, {"bytes", 1},
      {"k", 1e3}, {"kb", 1e3}, {"m", 1e6}, {"mb", 1e6}, {"g", 1e9}, {"gb", 1e9}, {"t", 1e12}, {"tb", 1e12},
      {"ki", 1024.0}, {"kib", 1024.0}, {"mi", 1048576.0}, {"mib", 1048576.0}, {"gi", 1073741824.0},
      {"gib", 1073741824.0}, {"ti", 1099511627776.0}, {"tib", 1099511627776.0}};
  for (const auto& [name, mult] : kUnits) {
    // "1.5MiB" gives 1.5 * 1048576 = 1572864; a fraction of a byte is cut off.
    if (unit == name) return static_cast<uint64_t>(num * mult);
  }
  return Errorf("unhandled size name: %s", unit);
}

}  // namespace

// Reads octal digits, padded to four, so "644" shows up as "0644" in errors. An empty text becomes
// "0000" and yields 0, which OpenWriter takes as no mode set. The whole text must be used: "0689"
// fails at the 8.
Result<uint32_t> ParseFileMode(std::string_view s) {
  std::string text(s);
  if (text.size() < 4) text.insert(0, 4 - text.size(), '0');
  uint32_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, 8);
  if (r.ec == std::errc::result_out_of_range) return Errorf("strconv.ParseUint: parsing %q: value out of range", text);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return Errorf("strconv.ParseUint: parsing %q: invalid syntax", text);
  }
  return v;
}

Error FileMode::UnmarshalJSON(std::string_view raw) {
  std::string s;
  // A bare JSON number is refused, since its digits would be decimal while a mode is octal. The
  // stored value changes only after the whole text has parsed.
  if (raw.empty() || raw.front() != '"') return errors::New("mode must be a JSON string of octal digits");
  if (Error err = json::Unmarshal(raw, s)) return err;
  auto m = ParseFileMode(s);
  if (!m.ok()) return m.error();
  value = *m;
  return {};
}

Error FileMode::MarshalJSON(std::string& out) const {
  char buf[16];
  // Four digits at least, so 0 is written as "0000" and UnmarshalJSON reads back the same value.
  // The longest 32-bit value has 11 octal digits and fits the buffer with its quotes and
  // terminator.
  std::snprintf(buf, sizeof buf, "\"%04o\"", value);
  out += buf;
  return {};
}

quarn::ModuleInfo FileWriter::QuarnModule() const {
  return {"quarn.logging.writers.file", [] { return std::make_shared<FileWriter>(); }};
}

Error FileWriter::Provision(quarn::Context) {
  auto repl = quarn::NewReplacer();
  auto name = repl->ReplaceOrErr(Filename, true, true);
  if (!name.ok()) return Errorf("invalid filename for log file: %v", name.error());
  // The expanded name replaces the configured one, so String and OpenWriter both see it; on an
  // error Filename stays as it was.
  Filename = *std::move(name);
  return {};
}

// Puts the current directory before a relative name: "logs/a.log" in /srv gives "/srv/logs/a.log".
// Nothing is normalized, and if the directory cannot be read the name is returned as configured.
std::string FileWriter::String() const {
  if (Filename.starts_with("/")) return Filename;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Filename;
  return std::string(cwd) + "/" + Filename;
}

Result<std::shared_ptr<logger::Writer>> FileWriter::OpenWriter() {
  // Rolling is on unless it was switched off explicitly.
  const bool roll = !Roll.has_value() || *Roll;
  size_t slash = Filename.find_last_of('/');
  // Neither "a.log" nor "/a.log" has a directory that would need creating.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirs(Filename.substr(0, slash), DirMode, Mode.value)) return err;
  }
  const uint32_t create_mode = Mode.value != 0 ? Mode.value : 0600;
  // The file is opened here even for rolling, so that it exists with the wanted mode and a bad
  // path is reported at once.
  int fd = ::open(Filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, create_mode);
  if (fd < 0) return fs::PathError("open", Filename, errno);
  struct stat st;
  const bool stat_ok = ::fstat(fd, &st) == 0;
  if (roll) {
    ::close(fd);
    // The rolling writer gets the file by name, so this descriptor has served its purpose; -1
    // tells fail that nothing is left to close.
    fd = -1;
  }
  auto fail = [&](Error err) -> Error {
    if (fd >= 0) ::close(fd);
    return err;
  };
  if (Mode.value != 0) {
    if (!stat_ok) return fail(Errorf("unable to stat log file to see if we need to set permissions: %v", std::strerror(errno)));
    // open applies the mode only to a new file, and the umask reduces it: 0666 under umask 022
    // creates 0644. The chmod sets the exact bits and also covers a file that already existed.
    if ((st.st_mode & 0777) != (Mode.value & 0777) && ::chmod(Filename.c_str(), Mode.value) != 0) {
      return fail(fs::PathError("chmod", Filename, errno));
    }
  }
  if (!roll) return logger::NewFdWriter(fd, true);

  logger::RollingOptions o;
  o.filename = Filename;
  // The size is held in units of 1048576 bytes. Zero selects the default here and in the next two
  // settings, so roll_keep 0 means 10 backups, not none.
  o.max_size = (RollSizeMB == 0 ? 100 : RollSizeMB) * 1048576;
  o.max_backups = static_cast<int>(RollKeep == 0 ? 10 : RollKeep);
  o.max_age_days = static_cast<int>(RollKeepDays == 0 ? 90 : RollKeepDays);
  o.local_time = RollLocalTime;
  std::string compression = Lower(Trim(RollCompression));
  // RollCompress counts only while RollCompression is empty: false gives "none", true or unset
  // gives "gzip".
  if (compression.empty()) compression = (RollCompress.has_value() && !*RollCompress) ? "none" : "gzip";
  if (compression == "none") {
    o.compression = logger::RollingOptions::Compression::kNone;
  } else if (compression == "gzip") {
    o.compression = logger::RollingOptions::Compression::kGzip;
  } else if (compression == "zstd") {
    o.compression = logger::RollingOptions::Compression::kZstd;
  } else {
    // The Quarnfile parser has already checked this word, but a value set through JSON is first
    // checked here.
    return Errorf("invalid roll_compression: %s", RollCompression);
  }
  o.interval = RollInterval;
  o.backup_time_format = BackupTimeFormat;
  o.roll_minutes = RollAtMinutes;
  o.roll_at = RollAt;
  // Passed on unresolved, so 0 still means that no mode was configured, unlike create_mode.
  o.mode = Mode.value;
  return logger::OpenRollingWriter(std::move(o));
}

Error FileWriter::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // file
  if (!d.NextArg()) return d.ArgErr();
  Filename = d.Val();
  if (d.NextArg()) return d.ArgErr();
  auto one_arg = [&](std::string& out) -> Error {
    if (!d.NextArg()) return d.ArgErr();
    out = d.Val();
    if (d.NextArg()) return d.ArgErr();
    return {};
  };
  auto no_arg = [&]() -> Error { return d.NextArg() ? d.ArgErr() : Error(); };
  // Accepts commas and separate arguments mixed: "0,15 30" gives three pieces. An empty piece is
  // an error, so "0, 30" fails because its first argument ends in a comma. Clearing the list first
  // lets a repeated subdirective replace the earlier one.
  auto split_list = [&](const char* what, std::vector<std::string>& out) -> Error {
    out.clear();
    std::vector<std::string> args = d.RemainingArgs();
    if (args.empty()) return d.ArgErr();
    for (const std::string& arg : args) {
      size_t start = 0;
      while (true) {
        size_t comma = arg.find(',', start);
        std::string piece = Trim(std::string_view(arg).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (piece.empty()) return d.Errf("parsing %s: empty value", what);
        out.push_back(std::move(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    return {};
  };

  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    std::string arg;
    if (sub == "mode") {
      QUARN_RETURN_IF_ERROR(one_arg(arg));
      auto m = ParseFileMode(arg);
      if (!m.ok()) return d.Errf("parsing mode: %v", m.error());
      Mode.value = *m;
    } else if (sub == "dir_mode") {
      QUARN_RETURN_IF_ERROR(one_arg(arg));
      arg = Trim(arg);
      const std::string lower = Lower(arg);
      if (lower != "inherit" && lower != "from_file") {
        // Only checks the syntax; DirMode keeps the text, and MakeDirs interprets it when the
        // writer is opened.
        if (auto m = ParseFileMode(arg); !m.ok()) return d.Errf("parsing dir_mode: %v", m.error());
      }
      DirMode = arg;
    } else if (sub == "roll_disabled") {
      QUARN_RETURN_IF_ERROR(no_arg());
      Roll = false;
    } else if (sub == "roll_size") {
      QUARN_RETURN_IF_ERROR(one_arg(arg));
      auto size = ParseByteSize(arg);
      if (!size.ok()) return d.Errf("parsing size: %v", size.error());
      // Rounds up to whole units, so that a small limit does not turn into 0 and thus into the
      // default: "100KB" gives 1 and "100MB" gives 96. A plain "0" stays 0.
      RollSizeMB = static_cast<int64_t>((*size + 1048575) / 1048576);
    } else if (sub == "roll_uncompressed") {
      QUARN_RETURN_IF_ERROR(no_arg());
      RollCompress = false;
    } else if (sub == "roll_compression") {
      QUARN_RETURN_IF_ERROR(one_arg(arg));
      arg = Lower(Trim(arg));
      if (arg != "none" && arg != "gzip" && arg != "zstd") {
        return d.Err("parsing roll_compression: must be 'none', 'gzip' or 'zstd'");
      }
      RollCompression = arg;
    } else if (sub == "roll_local_time") {
      QUARN_RETURN_IF_ERROR(no_arg());
      RollLocalTime = true;
    } else if (sub == "roll_keep") {
      QUARN_RETURN_IF_ERROR(one_arg(arg));
      int64_t n = 0;
      auto r = std::from_chars(arg.data(), arg.data() + arg.size(), n);
      if (r.ec != std::errc() || r.ptr != arg.data() + arg.size()) {
        return d.Errf("parsing roll_keep number: %v", Errorf("strconv.Atoi: parsing %q: invalid syntax", arg));
      }
      RollKeep = n;
    } else if (sub == "roll_keep_for") {
      QUARN_RETURN_IF_ERROR(one_arg(arg));
      auto dur = quarn::ParseDuration(arg);
      if (!dur.ok()) return d.Errf("parsing roll_keep_for duration: %v", dur.error());
      if (dur->ns < 0) return d.Errf("negative roll_keep_for duration: %v", dur->String());
      // 3.6e12 nanoseconds are one hour. Part of a day counts as a full one, so 36h becomes 2
      // days; a zero duration stays 0 and selects the 90 days of OpenWriter.
      RollKeepDays = static_cast<int64_t>(std::ceil(static_cast<double>(dur->ns) / 3.6e12 / 24));
    } else if (sub == "roll_interval") {
      QUARN_RETURN_IF_ERROR(one_arg(arg));
      auto dur = quarn::ParseDuration(arg);
      if (!dur.ok()) return d.Errf("parsing roll_interval duration: %v", dur.error());
      RollInterval = *dur;
    } else if (sub == "roll_minutes") {
      // The pieces are collected as text first, then each must be a whole number to its last
      // character.
      std::vector<std::string> pieces;
      QUARN_RETURN_IF_ERROR(split_list("roll_minutes", pieces));
      RollAtMinutes.clear();
      for (const std::string& p : pieces) {
        int64_t n = 0;
        auto r = std::from_chars(p.data(), p.data() + p.size(), n);
        if (r.ec != std::errc() || r.ptr != p.data() + p.size()) {
          return d.Errf("parsing roll_minutes number: %v", Errorf("strconv.Atoi: parsing %q: invalid syntax", p));
        }
        RollAtMinutes.push_back(n);
      }
    } else if (sub == "roll_at") {
      QUARN_RETURN_IF_ERROR(split_list("roll_at", RollAt));
    } else if (sub == "backup_time_format") {
      QUARN_RETURN_IF_ERROR(one_arg(arg));
      BackupTimeFormat = arg;
    } else {
      return d.Errf("unrecognized subdirective '%s'", sub);
    }
  }
  return {};
}

}  // namespace logging
