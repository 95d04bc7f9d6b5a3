// Machine and process figures read from /proc, and the descriptions in the log header.
#pragma once

#include <cstdint>
#include <string>

namespace kivrel {

int GetLogicalCPUCount();
int GetPhysicalPackageCount();
int GetPhysicalCoreCount();
uint64_t GetPhysicalMemory();
uint64_t GetUsedMemory();
uint64_t GetVirtualMemory();

// The machine and system lines of the log header.
std::string DescribeMachine();
std::string DescribeSystem();

}  // namespace kivrel
