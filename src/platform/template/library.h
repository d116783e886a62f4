#pragma once
// The general function library that templates get besides the built-ins: strings,
// lists, dictionaries, arithmetic, defaults, conversions, encodings, hashes, regular
// expressions, UUIDs, dates, paths, type inspection and environment variables.

#include "platform/template/value.h"
#include "platform/timeutil/time.h"

namespace tmpl {

// One shared table, built on first use and read-only afterwards.
const FuncMap& GeneralFunctions();

// A time seen from templates: .Format LAYOUT, .Unix, .Year, .UTC, .String and so on.
Value TimeValue(const timeutil::Time& t);
// The time a value holds, when it is one.
const timeutil::Time* AsTime(const Value& v);

}  // namespace tmpl
