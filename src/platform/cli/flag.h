#pragma once
// Typed command-line flags with long names and optional one-letter forms.
// A FlagSet keeps its flags in definition order and describes each one fully
// (name, short form, kind, default, help), so help text, completion scripts and
// manual pages can all be generated from the same definitions.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"
#include "platform/timeutil/duration.h"

namespace cli {

// The value behind a flag. Set is called once per occurrence on the command line.
class Value {
 public:
  virtual ~Value() = default;
  // The current value in text form (lists as "[a,b]").
  virtual std::string String() const = 0;
  virtual Error Set(std::string_view text) = 0;
  // Kind shown in help and used by generators: "string", "bool", "int", "duration", "strings".
  virtual std::string_view Type() const = 0;
  // A flag whose value may be left out ("--watch" means "--watch=true").
  virtual bool IsBoolFlag() const { return false; }
};

struct Flag {
  std::string name;       // long form, without "--"
  std::string shorthand;  // one letter without "-", or empty
  std::string usage;      // help text
  std::string default_value;  // text form of the default
  std::unique_ptr<Value> value;
  bool changed = false;  // set on the command line
  bool hidden = false;   // left out of help and generated documents
};

// Go's strconv.ParseBool word set.
Result<bool> ParseBool(std::string_view s);
// Go's strconv.ParseInt(s, 0, 64): base from the prefix ("0x", "0o" or "0", "0b"),
// underscores between digits allowed. Out of range gives the nearest limit with an error.
struct ParsedInt {
  int64_t value = 0;
  Error err;
};
ParsedInt ParseInt(std::string_view s);

class FlagSet {
 public:
  using NormalizeFunc = std::function<std::string(std::string_view)>;

  explicit FlagSet(std::string name = "") : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  const std::string& Name() const { return name_; }

  // Definers. A name or one-letter form defined twice is a programming error (fatal).
  void String(std::string name, std::string shorthand, std::string def, std::string usage);
  void Bool(std::string name, std::string shorthand, bool def, std::string usage);
  void Int(std::string name, std::string shorthand, int64_t def, std::string usage);
  void Duration(std::string name, std::string shorthand, timeutil::Duration def,
                std::string usage);
  // May be given several times; values accumulate in order (no splitting at commas).
  void StringList(std::string name, std::string shorthand, std::vector<std::string> def,
                  std::string usage);
  // Any other kind of value; the default is the value's current text.
  void Var(std::unique_ptr<Value> value, std::string name, std::string shorthand,
           std::string usage);
  // Shares the flags of other (the same Flag objects) where the names are still free.
  void AddFlagSet(const FlagSet& other);

  // Applied to every name before it is defined or looked up.
  void SetNormalizeFunc(NormalizeFunc fn) { normalize_ = std::move(fn); }
  std::string Normalize(std::string_view name) const;

  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  const Flag* LookupShorthand(std::string_view shorthand) const;
  bool HasFlags() const { return !flags_.empty(); }
  bool HasVisibleFlags() const;
  bool Changed(std::string_view name) const;

  // Typed reads; an undefined name or another kind is an error.
  Result<std::string> GetString(std::string_view name) const;
  Result<bool> GetBool(std::string_view name) const;
  Result<int64_t> GetInt(std::string_view name) const;
  Result<timeutil::Duration> GetDuration(std::string_view name) const;
  Result<std::vector<std::string>> GetStringList(std::string_view name) const;
  // Sets a flag as the command line would.
  Error Set(std::string_view name, std::string_view value);

  // Parses args: flags anywhere ("--name=v", "--name v", "-n v", "-nv", "-abc" for
  // booleans), everything else positional; "--" ends flag parsing.
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return args_; }

  // Every flag, sorted by name.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  // The help block: one line per visible flag, aligned.
  std::string FlagUsages() const;

 private:
  void Add(std::shared_ptr<Flag> flag);
  Result<const Flag*> Typed(std::string_view name, std::string_view type) const;
  Error SetFlag(Flag& flag, std::string_view value, std::string_view shown_as);
  Error ParseLong(const std::vector<std::string>& args, std::size_t& i);
  Error ParseShort(const std::vector<std::string>& args, std::size_t& i);

  std::string name_;
  std::vector<std::shared_ptr<Flag>> flags_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> by_name_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> by_shorthand_;
  NormalizeFunc normalize_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// "-c, --config" or "--config": how messages name a flag.
std::string FlagDisplayName(const Flag& flag);

}  // namespace cli
