// The OS room's errors: base's error vocabulary, used unqualified throughout
// sys/ (the room keeps the names it always had), and errors made from errno.
// Code outside sys/ spells them base::Result, base::Status, ... (the seam
// checker refuses sys::Result and its kin there).
#pragma once

#include "base/error.h"

namespace norvane::sys {

using base::Error;
using base::Fail;
using base::Failf;
using base::Result;
using base::Status;
using base::Unexpected;
using base::Wrapf;

// An error from a failed libc call: "<what>: <strerror(err)>".
Error FromErrno(int err);

}  // namespace norvane::sys
