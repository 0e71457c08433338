#include "pkg/filesystemhelper/filesystemhelper.hpp"

namespace zelkctl::filesystemhelper {

ExistsResult Exists(const std::string&) { return ExistsResult{false, Error("not implemented yet")}; }

Status CopyFile(const std::string&, const std::string&, mode_t) { return fail("not implemented yet"); }

}  // namespace zelkctl::filesystemhelper
