// The hash-password command: turns a plaintext password into the stored hash text that
// basic_auth account lines take.

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <limits>

#include "cmd/command.h"
#include "modules/quarnhttp/quarnauth/hash_password.h"
#include "modules/quarnhttp/quarnauth/hashes.h"
#include "platform/errors/errorf.h"

namespace quarnauth {

namespace {

// The limits told here are enforced elsewhere: BcryptHash::Hash applies the cost fallback and the
// 72-byte limit, CheckArgon2Params checks the argon2id values. A change there has to be repeated
// in this text.
constexpr std::string_view kLong = R"(Convenient way to hash a plaintext password. The resulting
hash is written to stdout as a format usable directly in your Quarnfile
that extends the basic_auth directive's account lines.

When --plaintext is omitted, the password is read from standard input; on a
terminal you are prompted for it twice, without echo.

--algorithm defaults to bcrypt. argon2id is the recommended algorithm; bcrypt
is the older one, whose cost is set with --bcrypt-cost. A bcrypt cost outside
bcrypt's valid range (4 to 31) falls back to the default of 14. bcrypt reads at
most 72 bytes: longer passwords are refused.

The argon2id flags:
  --argon2id-time     number of passes over the memory (at least 1)
  --argon2id-memory   memory used, in KiB
  --argon2id-threads  degree of parallelism (at least 1)
  --argon2id-keylen   length of the derived key, in bytes
)";

// An unsigned flag of a fixed width ("uint32", "uint8").
class UintValue final : public cli::Value {
 public:
  UintValue(uint64_t def, uint64_t max, std::string_view type) : v_(def), max_(max), type_(type) {}
  std::string String() const override { return std::to_string(v_); }
  // A refused text leaves the old value in place. The text must be digits to its end: "12x" stops
  // short and "-1" does not parse as unsigned. With max_ at 255, "256" parses but fails the range
  // check.
  Error Set(std::string_view text) override {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
      return Errorf("strconv.ParseUint: parsing \"%s\": invalid syntax", text);
    }
    if (v > max_) return Errorf("strconv.ParseUint: parsing \"%s\": value out of range", text);
    v_ = v;
    return {};
  }
  std::string_view Type() const override { return type_; }

 private:
  uint64_t v_;
  uint64_t max_;
  std::string_view type_;
};

// Reads the flag back through its text form. The range was settled when the flag was set, so only
// the digits are parsed again here.
Result<uint64_t> UintFlag(const cli::FlagSet& fs, std::string_view name) {
  const cli::Flag* f = fs.Lookup(name);
  if (f == nullptr) return Errorf("flag accessed but not defined: %s", name);
  uint64_t v = 0;
  std::string s = f->value->String();
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return Errorf("invalid value %q", s);
  return v;
}

// The terminal mode saved before echo was turned off, for the signal handler.
struct termios g_saved_mode;
// Set only after g_saved_mode is filled, so a handler that sees it set finds a complete mode.
volatile sig_atomic_t g_mode_saved = 0;

// Keeps to calls that POSIX allows in a signal handler: tcsetattr, write and _exit. Plain exit
// would run destructors and flush streams that the interrupted code may be in the middle of using.
extern "C" void RestoreTerminalAndExit(int) {
  if (g_mode_saved) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
  static const char nl = '\n';
  (void)!write(STDERR_FILENO, &nl, 1);
  _exit(1);
}

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// While alive: echo is off and the signals that end the process restore the terminal
// first. The destructor puts the mode and the signal dispositions back.
class NoEchoTerminal {
 public:
  // The order matters: the mode is saved, then the handlers go in, and only then is echo turned
  // off, so a watched signal cannot end the process with echo still off. If the last step fails,
  // the destructor still undoes the others.
  Error Start() {
    if (tcgetattr(STDIN_FILENO, &g_saved_mode) != 0) return Errorf("reading the terminal mode: %s", strerror(errno));
    g_mode_saved = 1;
    struct sigaction sa {};
    sa.sa_handler = RestoreTerminalAndExit;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kWatchedSignals); i++) sigaction(kWatchedSignals[i], &sa, &old_[i]);
    installed_ = true;
    struct termios quiet = g_saved_mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed before this point, so it does not become part of the
    // password.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return Errorf("turning echo off: %s", strerror(errno));
    return {};
  }
  ~NoEchoTerminal() {
    // The mode goes back before the old dispositions do, so a signal that arrives while echo is
    // still off meets the handler that restores it.
    if (g_mode_saved) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
    g_mode_saved = 0;
    if (installed_) {
      for (size_t i = 0; i < std::size(kWatchedSignals); i++) sigaction(kWatchedSignals[i], &old_[i], nullptr);
    }
  }

 private:
  struct sigaction old_[std::size(kWatchedSignals)] {};
  bool installed_ = false;
};

// One line from fd, without its line feed (and a carriage return before it, on a
// terminal). eof reports an input that ended before any line feed.
Result<std::string> ReadLine(int fd, bool& saw_newline) {
  std::string line;
  saw_newline = false;
  char c;
  for (;;) {
    // One byte at a time, so that nothing past the line feed is taken from fd: the read for the
    // second prompt still finds it.
    ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("reading password: %s", strerror(errno));
    }
    // At the end of input the bytes read so far are returned with saw_newline still false; an
    // empty input gives an empty string, not an error.
    if (n == 0) return line;
    if (c == '\n') {
      saw_newline = true;
      return line;
    }
    line.push_back(c);
  }
}

// Prompts go to stderr, so that stdout carries just the hash and can be redirected. The line feed
// after the answer is written here because the Enter key is not echoed.
Result<std::string> PromptPassword(std::string_view prompt) {
  std::cerr << prompt << std::flush;
  bool nl = false;
  Result<std::string> pw = ReadLine(STDIN_FILENO, nl);
  std::cerr << '\n' << std::flush;
  if (!pw.ok()) return pw;
  if (!pw->empty() && pw->back() == '\r') pw->pop_back();
  return pw;
}

}  // namespace

Result<std::string> ReadPasswordLine(int fd) {
  bool nl = false;
  Result<std::string> line = ReadLine(fd, nl);
  if (!line.ok()) return line;
  // Without a line feed the carriage return counts as part of the password: "secret\r\n" gives
  // "secret", but "secret\r" at the end of input stays whole.
  if (nl && !line->empty() && line->back() == '\r') line->pop_back();
  return line;
}

std::pair<int, Error> cmdHashPassword(quarncmd::Flags flags) {
  std::string algorithm = flags.String("algorithm");
  std::string plaintext = flags.String("plaintext");
  int64_t cost = flags.Int("bcrypt-cost");

  if (plaintext.empty()) {
    struct termios probe;
    // tcgetattr fails on anything that is not a terminal, such as a pipe or a file; such input is
    // read once, without a prompt.
    if (tcgetattr(STDIN_FILENO, &probe) != 0) {
      Result<std::string> line = ReadPasswordLine(STDIN_FILENO);
      if (!line.ok()) return {1, line.error()};
      plaintext = *std::move(line);
    } else {
      // Lives only in this branch, so echo is back before the hashing starts and on each early
      // return.
      NoEchoTerminal term;
      if (Error err = term.Start()) return {1, err};
      Result<std::string> first = PromptPassword("Enter password: ");
      if (!first.ok()) return {1, first.error()};
      Result<std::string> second = PromptPassword("Confirm password: ");
      if (!second.ok()) return {1, second.error()};
      if (*first != *second) return {1, errors::New("password does not match")};
      plaintext = *std::move(first);
    }
    // Also catches two empty answers at the prompts, which match each other.
    if (plaintext.empty()) return {1, errors::New("plaintext is required")};
  }

  Result<std::string> hash = errors::New("unset");
  if (algorithm == "bcrypt") {
    BcryptHash h;
    // A plain cast could wrap into the valid range: 4294967300 would become 4. Values that do not
    // fit become 0 instead, which BcryptHash::Hash replaces with its default cost of 14.
    h.cost = cost < 0 || cost > std::numeric_limits<int>::max() ? 0 : static_cast<int>(cost);
    hash = h.Hash(plaintext);
  } else if (algorithm == "argon2id") {
    const cli::FlagSet& fs = flags.FlagSet();
    Result<uint64_t> t = UintFlag(fs, "argon2id-time");
    if (!t.ok()) return {1, Errorf("failed to get argon2id time parameter: %w", t.error())};
    Result<uint64_t> m = UintFlag(fs, "argon2id-memory");
    if (!m.ok()) return {1, Errorf("failed to get argon2id memory parameter: %w", m.error())};
    Result<uint64_t> p = UintFlag(fs, "argon2id-threads");
    if (!p.ok()) return {1, Errorf("failed to get argon2id threads parameter: %w", p.error())};
    Result<uint64_t> k = UintFlag(fs, "argon2id-keylen");
    if (!k.ok()) return {1, Errorf("failed to get argon2id keylen parameter: %w", k.error())};
    Argon2idHash h;
    // The casts lose nothing, because SetupHashPassword registers these flags with UINT32_MAX and
    // UINT8_MAX as their limits. A value such as 0 threads still gets this far and is refused by
    // CheckArgon2Params.
    h.time = static_cast<uint32_t>(*t);
    h.memory = static_cast<uint32_t>(*m);
    h.threads = static_cast<uint8_t>(*p);
    h.keyLen = static_cast<uint32_t>(*k);
    hash = h.Hash(plaintext);
  } else {
    return {1, Errorf("unrecognized hash algorithm: %s", algorithm)};
  }
  if (!hash.ok()) return {1, hash.error()};
  std::cout << *hash << '\n' << std::flush;
  return {0, {}};
}

// The names must match those cmdHashPassword looks up, and each limit must fit the type it casts
// that flag to.
void SetupHashPassword(cli::Command& cmd) {
  cli::FlagSet& fs = cmd.Flags();
  fs.String("plaintext", "p", "", "The plaintext password");
  fs.String("algorithm", "a", "bcrypt", "Name of the hash algorithm");
  fs.Int("bcrypt-cost", "", 14, "Bcrypt hashing cost (only used with 'bcrypt' algorithm)");
  fs.Var(std::make_unique<UintValue>(1, UINT32_MAX, "uint32"), "argon2id-time", "",
         "Number of iterations for Argon2id hashing. Increasing this makes the hash slower and more resistant to "
         "brute-force attacks.");
  fs.Var(std::make_unique<UintValue>(47104, UINT32_MAX, "uint32"), "argon2id-memory", "",
         "Memory to use in KiB for Argon2id hashing. Larger values increase resistance to GPU/ASIC attacks.");
  fs.Var(std::make_unique<UintValue>(1, UINT8_MAX, "uint8"), "argon2id-threads", "",
         "Number of CPU threads to use for Argon2id hashing. Increase for faster hashing on multi-core systems.");
  fs.Var(std::make_unique<UintValue>(32, UINT32_MAX, "uint32"), "argon2id-keylen", "",
         "Length of the resulting Argon2id hash in bytes. Longer hashes increase security but slightly increase "
         "storage size.");
  cmd.SetRun(quarncmd::WrapCommandFunc(cmdHashPassword));
}

void RegisterHashPasswordCommand() {
  quarncmd::RegisterCommand({
      .Name = "hash-password",
      .Usage = "[--plaintext <password>] [--algorithm <argon2id|bcrypt>] [--bcrypt-cost <difficulty>] "
               "[--argon2id-time <iterations>] [--argon2id-memory <KiB>] [--argon2id-threads <n>] "
               "[--argon2id-keylen <bytes>]",
      .Short = "Hashes a password and writes base64",
      .Long = std::string(kLong),
      .Flags = nullptr,
      .Func = nullptr,
      .SetupFunc = SetupHashPassword,
  });
}

}  // namespace quarnauth
