#pragma once
#include <string>

#include "runtimepkg/DataSet.h"
#include "runtimepkg/Variant.h"

namespace Consiste {

bool EmptyString(const std::string& s);
std::string Replicate(const std::string& s, int n);

// The dataset packet of a server reply {"fields": [...], "rows": [[...], ...]}
// (values as text; numbers are given their JSON text, null the empty text).
// raiseOnError: true raises std::runtime_error for any other reply, with the
// server's message when it sent one; false gives an empty dataset instead.
// minimumRecords: the fewest rows a good reply has (0: any number).
runtimepkg::DataSet CheckResultServ(const runtimepkg::Variant& reply, bool raiseOnError, int minimumRecords);

}  // namespace Consiste
