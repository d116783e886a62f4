#pragma once
// File-system errors as the storage reports them: "op path: reason", recognisable
// with errors::Is as ErrNotExist() or ErrExist() where the cause says so.

#include <string_view>

#include "platform/errors/error.h"

namespace vantle {

// "file does not exist": the not-exist error every Storage's Load, Stat and List give
// for a missing key.
const Error& ErrNotExist();
// "file already exists".
const Error& ErrExist();

// An error for a failed system call on a path, e.g. "open /x/y: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int errnum);

// The system's text for errnum, lower-cased at the start ("no such file or directory").
std::string ErrnoText(int errnum);

}  // namespace vantle
