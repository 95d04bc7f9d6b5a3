// Runs an outside tool from an argument vector, never through a shell, and collects the lines
// it writes to standard output. Its error output is discarded.
#pragma once

#include <string>
#include <vector>

namespace kivrel {

// argv[0] is looked up on PATH. Returns false when the tool cannot be started or read.
bool RunTool(const std::vector<std::string>& argv, std::vector<std::string>* lines,
             const std::string& input = {});

}  // namespace kivrel
