/*
 * Defines typed flags and parses argument lists into them. Each definer wraps its default in a
 * Value and goes through Var to Add, which enters one shared Flag in the ordered list, the name
 * map and, if it has a letter, the shorthand map. Parse sends dashed arguments to ParseLong or
 * ParseShort, which find the Flag and store the text through SetFlag; the rest become positional.
 * Typed reads check the kind first, then mostly convert the value's text form back. A normalizer
 * has to be installed before flags are defined, because the map keys are normalized when they are
 * added.
 */
#include "platform/cli/flag.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/errors/errorf.h"
#include "platform/text/format.h"

namespace cli {
namespace {

// Flag tables are built by the program itself; a clash is a programming error.
[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // _Exit runs no destructors or atexit handlers and need not flush streams, so the message is
  // flushed by hand.
  std::fflush(stderr);
  std::_Exit(2);
}

class StringValue : public Value {
 public:
  explicit StringValue(std::string v) : v_(std::move(v)) {}
  std::string String() const override { return v_; }
  Error Set(std::string_view text) override {
    v_ = std::string(text);
    return {};
  }
  std::string_view Type() const override { return "string"; }

 private:
  std::string v_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool v) : v_(v) {}
  // GetBool compares against exactly "true", so these two words are part of the contract.
  std::string String() const override { return v_ ? "true" : "false"; }
  Error Set(std::string_view text) override {
    auto r = ParseBool(text);
    // Returning before the assignment keeps the previous value when the text is rejected.
    if (!r.ok()) return r.error();
    v_ = *r;
    return {};
  }
  std::string_view Type() const override { return "bool"; }
  // Stops the parsers from taking the next argument: in "--watch false" the flag becomes true and
  // "false" is positional.
  bool IsBoolFlag() const override { return true; }

 private:
  bool v_;
};

class IntValue : public Value {
 public:
  explicit IntValue(int64_t v) : v_(v) {}
  // Plain decimal without leading zeros, which ParseInt reads back in base 10; GetInt depends on
  // that.
  std::string String() const override { return std::to_string(v_); }
  Error Set(std::string_view text) override {
    ParsedInt p = ParseInt(text);
    // For out-of-range text ParseInt also supplies the nearest limit, but it is dropped here and
    // the old value stays.
    if (p.err) return p.err;
    v_ = p.value;
    return {};
  }
  std::string_view Type() const override { return "int"; }

 private:
  int64_t v_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(timeutil::Duration v) : v_(v) {}
  std::string String() const override { return v_.String(); }
  Error Set(std::string_view text) override {
    auto r = timeutil::ParseDuration(text);
    if (!r.ok()) return r.error();
    v_ = *r;
    return {};
  }
  std::string_view Type() const override { return "duration"; }

 private:
  timeutil::Duration v_;
};

// Items are joined without escaping, so {"a", "b,c"} and {"a", "b", "c"} both print as "[a,b,c]".
// Readers that need the real items have to use List instead of String.
class StringListValue : public Value {
 public:
  explicit StringListValue(std::vector<std::string> v) : v_(std::move(v)) {}
  std::string String() const override {
    std::string out = "[";
    for (std::size_t i = 0; i < v_.size(); ++i) {
      if (i) out += ',';
      out += v_[i];
    }
    out += ']';
    return out;
  }
  // The first occurrence replaces the default; later ones append.
  Error Set(std::string_view text) override {
    // A separate marker is needed because the list's size can't tell default items from given
    // ones.
    if (!set_) v_.clear();
    set_ = true;
    v_.emplace_back(text);
    return {};
  }
  std::string_view Type() const override { return "strings"; }
  const std::vector<std::string>& List() const { return v_; }

 private:
  std::vector<std::string> v_;
  bool set_ = false;
};

Error SyntaxError(std::string_view fn, std::string_view s) {
  return Errorf("strconv.%s: parsing %q: invalid syntax", fn, s);
}

}  // namespace

Result<bool> ParseBool(std::string_view s) {
  // Matching is by exact spelling, so "tRUE" and " true" fail; there is no trimming or case
  // folding.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return SyntaxError("ParseBool", s);
}

// Strips the sign, then the base prefix, and builds an unsigned magnitude that gets its sign at
// the end. The full input is kept in s0 so that messages quote what was typed, sign and prefix
// included.
ParsedInt ParseInt(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return {0, SyntaxError("ParseInt", s0)};
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // Needing two characters keeps a lone "0" as decimal zero.
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 turns an upper-case letter into lower case, so "0X" works like "0x"; digits
    // already have that bit and don't change.
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'x') base = 16, prefixed = true;
    else if (c == 'o') base = 8, prefixed = true;
    else if (c == 'b') base = 2, prefixed = true;
    else base = 8;  // a leading "0" alone means octal
    // Plain octal keeps its leading zero, which adds nothing to the value: "017" gives 0, 1, then
    // 1*8+7 = 15.
    if (prefixed) s.remove_prefix(2);
  }
  // Catches "-" and "0x", where nothing is left after the sign or prefix.
  if (s.empty()) return {0, SyntaxError("ParseInt", s0)};
  // Underscores may only follow a digit or the base prefix, and never end the text.
  char saw = prefixed ? '0' : '^';
  uint64_t magnitude = 0;
  bool overflow = false;
  // The negative range reaches one further than the positive one, so the largest allowed magnitude
  // depends on the sign.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char ch : s) {
    if (ch == '_') {
      // saw is '0' after a digit or prefix, '_' after an underscore and '^' at the start. So
      // "0x_1f" passes, while "_1" and "1__0" fail.
      if (saw != '0') return {0, SyntaxError("ParseInt", s0)};
      saw = '_';
      continue;
    }
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') d = (ch | 0x20) - 'a' + 10;
    else return {0, SyntaxError("ParseInt", s0)};
    // Letters count from 10 up, so this one test rejects "12a" in base 10 as well as the 8 in
    // "08", which is read as octal.
    if (d >= base) return {0, SyntaxError("ParseInt", s0)};
    saw = '0';
    // After an overflow the loop goes on checking characters without adding them, so a bad
    // character later in the text is still reported as a syntax error.
    if (!overflow) {
      // Tested before multiplying, so magnitude can't wrap. With a positive limit of
      // 9223372036854775807 and 922337203685477580 so far, a final 7 gives a bound of
      // 922337203685477580 and fits; a final 8 lowers the bound to ...579 and overflows.
      if (magnitude > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
        overflow = true;
      } else {
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      }
    }
  }
  // Rejects a trailing underscore, as in "1_".
  if (saw != '0') return {0, SyntaxError("ParseInt", s0)};
  if (overflow) {
    int64_t v = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return {v, Errorf("strconv.ParseInt: parsing %q: value out of range", s0)};
  }
  // Negating in unsigned arithmetic handles a magnitude of 2^63, whose positive form int64_t can't
  // hold; it converts to the minimum value.
  int64_t v = neg ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return {v, {}};
}

std::string FlagDisplayName(const Flag& flag) {
  if (flag.shorthand.empty()) return "--" + flag.name;
  return "-" + flag.shorthand + ", --" + flag.name;
}

std::string FlagSet::Normalize(std::string_view name) const {
  return normalize_ ? normalize_(name) : std::string(name);
}

// All checks come before the first insertion, and Fatal doesn't return, so the three containers
// agree on which flags exist.
void FlagSet::Add(std::shared_ptr<Flag> flag) {
  flag->name = Normalize(flag->name);
  if (flag->name.empty()) Fatal("flag name is required");
  if (by_name_.count(flag->name)) {
    Fatal(text::Sprintf("%s flag redefined: %s", name_, flag->name));
  }
  if (flag->shorthand.size() > 1) {
    Fatal(text::Sprintf("%q shorthand is more than one ASCII character", flag->shorthand));
  }
  if (!flag->shorthand.empty() && by_shorthand_.count(flag->shorthand)) {
    // Indexing with [] inserts nothing here, since the count above has shown that the key exists.
    Fatal(text::Sprintf("unable to redefine %q shorthand in %q flagset: it's already used for %q flag",
                        flag->shorthand, name_, by_shorthand_[flag->shorthand]->name));
  }
  if (!flag->shorthand.empty()) by_shorthand_[flag->shorthand] = flag;
  by_name_[flag->name] = flag;
  // The move comes last because the lines above still read flag.
  flags_.push_back(std::move(flag));
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string shorthand,
                  std::string usage) {
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->usage = std::move(usage);
  // The default has to be read before value is moved into the Flag on the next line. Later Set
  // calls don't touch this text, so help keeps showing the original default.
  f->default_value = value->String();
  f->value = std::move(value);
  Add(std::move(f));
}

void FlagSet::String(std::string name, std::string shorthand, std::string def,
                     std::string usage) {
  Var(std::make_unique<StringValue>(std::move(def)), std::move(name), std::move(shorthand),
      std::move(usage));
}

void FlagSet::Bool(std::string name, std::string shorthand, bool def, std::string usage) {
  Var(std::make_unique<BoolValue>(def), std::move(name), std::move(shorthand), std::move(usage));
}

void FlagSet::Int(std::string name, std::string shorthand, int64_t def, std::string usage) {
  Var(std::make_unique<IntValue>(def), std::move(name), std::move(shorthand), std::move(usage));
}

void FlagSet::Duration(std::string name, std::string shorthand, timeutil::Duration def,
                       std::string usage) {
  Var(std::make_unique<DurationValue>(def), std::move(name), std::move(shorthand),
      std::move(usage));
}

void FlagSet::StringList(std::string name, std::string shorthand, std::vector<std::string> def,
                         std::string usage) {
  Var(std::make_unique<StringListValue>(std::move(def)), std::move(name), std::move(shorthand),
      std::move(usage));
}

// Flags already in this set win, and skipping clashes here keeps Add from ending the program.
// Since the Flag objects are shared, a value parsed through one set is visible through the other.
void FlagSet::AddFlagSet(const FlagSet& other) {
  for (const auto& f : other.flags_) {
    if (by_name_.count(Normalize(f->name))) continue;
    // A flag whose name is free but whose letter is taken is left out entirely, not added without
    // its letter.
    if (!f->shorthand.empty() && by_shorthand_.count(f->shorthand)) continue;
    Add(f);
  }
}

// Returns null for an unknown name. The Flag lives behind a shared_ptr, so the pointer stays valid
// when more flags are added.
Flag* FlagSet::Lookup(std::string_view name) {
  auto it = by_name_.find(Normalize(name));
  return it == by_name_.end() ? nullptr : it->second.get();
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = by_name_.find(Normalize(name));
  return it == by_name_.end() ? nullptr : it->second.get();
}

const Flag* FlagSet::LookupShorthand(std::string_view shorthand) const {
  // Letters are matched exactly; the normalizer applies to long names only.
  auto it = by_shorthand_.find(shorthand);
  return it == by_shorthand_.end() ? nullptr : it->second.get();
}

bool FlagSet::HasVisibleFlags() const {
  return std::any_of(flags_.begin(), flags_.end(), [](const auto& f) { return !f->hidden; });
}

// Tells whether a value was set, not whether it differs from the default. An undefined name gives
// false.
bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f && f->changed;
}

Result<const Flag*> FlagSet::Typed(std::string_view name, std::string_view type) const {
  const Flag* f = Lookup(name);
  if (!f) return Errorf("flag accessed but not defined: %s", name);
  if (f->value->Type() != type) {
    return Errorf("trying to get %s value of flag of type %s", type, f->value->Type());
  }
  return f;
}

Result<std::string> FlagSet::GetString(std::string_view name) const {
  auto f = Typed(name, "string");
  if (!f.ok()) return f.error();
  return (*f)->value->String();
}

Result<bool> FlagSet::GetBool(std::string_view name) const {
  auto f = Typed(name, "bool");
  if (!f.ok()) return f.error();
  return (*f)->value->String() == "true";
}

Result<int64_t> FlagSet::GetInt(std::string_view name) const {
  auto f = Typed(name, "int");
  if (!f.ok()) return f.error();
  // The error is not looked at because IntValue prints text that ParseInt accepts, including both
  // limits.
  return ParseInt((*f)->value->String()).value;
}

Result<timeutil::Duration> FlagSet::GetDuration(std::string_view name) const {
  auto f = Typed(name, "duration");
  if (!f.ok()) return f.error();
  return timeutil::ParseDuration((*f)->value->String());
}

Result<std::vector<std::string>> FlagSet::GetStringList(std::string_view name) const {
  auto f = Typed(name, "strings");
  if (!f.ok()) return f.error();
  // The cast relies on the kind "strings" being reported by StringListValue alone, so another
  // Value passed to Var has to use a different Type name.
  return static_cast<const StringListValue&>(*(*f)->value).List();
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (!f) return Errorf("no such flag -%v", name);
  return SetFlag(*f, value, FlagDisplayName(*f));
}

Error FlagSet::SetFlag(Flag& flag, std::string_view value, std::string_view shown_as) {
  if (Error err = flag.value->Set(value)) {
    return Errorf("invalid argument %q for %q flag: %v", value, shown_as, err);
  }
  // Reached only after a successful Set, so rejected text doesn't mark the flag as changed.
  flag.changed = true;
  return {};
}

// i is a reference to Parse's loop index: when the value is a separate argument, advancing i keeps
// Parse from reading it again.
Error FlagSet::ParseLong(const std::vector<std::string>& args, std::size_t& i) {
  std::string_view arg = args[i];
  std::string_view body = arg.substr(2);
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return Errorf("bad flag syntax: %s", arg);
  }
  std::size_t eq = body.find('=');
  // Without '=' eq is npos, and substr then takes the whole body as the name.
  std::string_view name = body.substr(0, eq);
  Flag* f = Lookup(name);
  if (!f) return Errorf("unknown flag: --%s", name);
  // Splits at the first '=' only, so "--config=a=b" stores "a=b" and "--config=" stores an empty
  // string.
  if (eq != std::string_view::npos) return SetFlag(*f, body.substr(eq + 1), FlagDisplayName(*f));
  if (f->value->IsBoolFlag()) return SetFlag(*f, "true", FlagDisplayName(*f));
  // The next argument is taken whatever it looks like, so "--num -3" stores -3.
  if (i + 1 >= args.size()) return Errorf("flag needs an argument: --%s", name);
  ++i;
  return SetFlag(*f, args[i], FlagDisplayName(*f));
}

// Reads one letter at a time until one takes a value. For "-wc x", w is boolean and becomes true,
// then c finds nothing left in the group and takes "x" from the next argument.
Error FlagSet::ParseShort(const std::vector<std::string>& args, std::size_t& i) {
  std::string_view arg = args[i];
  std::string_view rest = arg.substr(1);
  while (!rest.empty()) {
    std::string_view c = rest.substr(0, 1);
    auto it = by_shorthand_.find(c);
    if (it == by_shorthand_.end()) {
      return Errorf("unknown shorthand flag: '%s' in %s", c, arg);
    }
    Flag& f = *it->second;
    rest.remove_prefix(1);
    // Has to come before the boolean and attached-value cases: otherwise "-w=false" would go on to
    // look up '=' as a letter, and "-c=a.json" would store "=a.json".
    if (!rest.empty() && rest[0] == '=') {
      // "-c=value" and "-w=false"
      return SetFlag(f, rest.substr(1), FlagDisplayName(f));
    }
    if (f.value->IsBoolFlag()) {
      QUARN_RETURN_IF_ERROR(SetFlag(f, "true", FlagDisplayName(f)));
      continue;
    }
    if (!rest.empty()) return SetFlag(f, rest, FlagDisplayName(f));  // "-cvalue"
    if (i + 1 >= args.size()) {
      return Errorf("flag needs an argument: '%s' in %s", c, arg);
    }
    ++i;
    return SetFlag(f, args[i], FlagDisplayName(f));
  }
  // Reached when every letter in the group was a boolean.
  return {};
}

// Stops at the first error, and flags set before it keep their new values. Positional arguments
// are appended to args_, so a further call adds to those already there.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty string are positional; the size test also makes arg[1] below valid.
    if (arg.size() < 2 || arg[0] != '-') {
      args_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // Copies the rest unchanged, dashes included, and leaves out the "--" itself.
      args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    Error err = arg[1] == '-' ? ParseLong(args, i) : ParseShort(args, i);
    if (err) return err;
  }
  return {};
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  // The sorted order comes from the map; flags_ would give definition order.
  for (const auto& [name, f] : by_name_) fn(*f);
}

// Works in two passes, because the padding of the first line depends on the widest left column of
// all of them.
std::string FlagSet::FlagUsages() const {
  struct Line {
    std::string left;
    std::string usage;
  };
  std::vector<Line> lines;
  std::size_t width = 0;
  VisitAll([&](const Flag& f) {
    if (f.hidden) return;
    Line l;
    // Six spaces stand in for "  -c, ", so long names line up whether or not a flag has a letter.
    l.left = f.shorthand.empty() ? "      --" + f.name : "  -" + f.shorthand + ", --" + f.name;
    std::string_view type = f.value->Type();
    if (type != "bool") {
      l.left += ' ';
      l.left += type;
    }
    l.usage = f.usage;
    // Defaults that amount to empty, false or zero are not worth showing, so they are recognised
    // by their text form.
    bool zero = f.default_value.empty() || f.default_value == "false" ||
                f.default_value == "0" || f.default_value == "0s" || f.default_value == "[]";
    if (!zero) {
      if (type == "string") {
        l.usage += " (default " + text::Quote(f.default_value) + ")";
      } else {
        l.usage += " (default " + f.default_value + ")";
      }
    }
    width = std::max(width, l.left.size());
    lines.push_back(std::move(l));
  });
  std::string out;
  for (const Line& l : lines) {
    out += l.left;
    // Leaves three spaces after the widest entry. With a width of 24 from "      --timeout
    // duration", the 13 characters of "  -w, --watch" get 14 spaces. width is the maximum, so the
    // subtraction can't go below zero.
    out.append(width - l.left.size() + 3, ' ');
    out += l.usage;
    out += '\n';
  }
  return out;
}

}  // namespace cli
