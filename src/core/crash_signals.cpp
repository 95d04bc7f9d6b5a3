// The signals the crash handler knows, with the texts of their detail codes.
#include "core/crash_report.h"

namespace kivrel {
namespace {

// Looks up the wording for a signal and its code in constant tables. A caller first gets the
// signal's row from FindSignalRow, then passes that row to SignalDetailText, because the same code
// means different things for different signals: 1 is an illegal opcode for SIGILL but an unmapped
// address for SIGSEGV. The tables are constexpr, so a lookup during a crash allocates nothing and
// the returned pointers stay valid.
constexpr SignalDetail kIllDetails[] = {
    {1, "illegal opcode"},    {2, "illegal operand"},      {3, "illegal addressing mode"},
    {4, "illegal trap"},      {5, "privileged opcode"},    {6, "privileged register"},
    {7, "coprocessor error"}, {8, "internal stack error"},
};
constexpr SignalDetail kSegvDetails[] = {
    {1, "address not mapped to object"},
    {2, "invalid permissions for mapped object"},
};
constexpr SignalDetail kBusDetails[] = {
    {1, "invalid address alignment"},
    {2, "non-existent physical address"},
    {3, "object specific hardware error"},
};
constexpr SignalDetail kFpeDetails[] = {
    {1, "integer divide by zero"},           {2, "integer overflow"},
    {3, "floating point divide by zero"},    {4, "floating point overflow"},
    {5, "floating point underflow"},         {6, "floating point inexact result"},
    {7, "invalid floating point operation"}, {8, "subscript out of range"},
};

// N is deduced from the array, so the count in the row follows when a detail is added.
template <int N>
constexpr SignalRow Row(int signal, const char* name, const char* text, const SignalDetail (&details)[N]) {
  return {signal, name, text, details, N};
}
// The count of 0 keeps SignalDetailText from touching the null table.
constexpr SignalRow Row(int signal, const char* name, const char* text) {
  return {signal, name, text, nullptr, 0};
}

// Holds more signals than kHandledSignals: the last three get no handler of their own but can
// still be named when passed on.
constexpr SignalRow kSignalTable[] = {
    Row(SIGILL, "SIGILL", "Illegal instruction", kIllDetails),
    Row(SIGHUP, "SIGHUP", "Hangup detected on controlling terminal or death of controlling process"),
    Row(SIGINT, "SIGINT", "Interrupt from keyboard"),
    Row(SIGSEGV, "SIGSEGV", "Invalid memory reference", kSegvDetails),
    Row(SIGBUS, "SIGBUS", "Bus error (bad memory access)", kBusDetails),
    Row(SIGFPE, "SIGFPE", "Floating point exception", kFpeDetails),
    Row(SIGABRT, "SIGABRT", "Abnormal process abort"),
    Row(SIGQUIT, "SIGQUIT", "Quit from keyboard"),
    Row(SIGTERM, "SIGTERM", "Termination signal"),
    Row(SIGUSR1, "SIGUSR1", "User-defined signal 1"),
    Row(SIGUSR2, "SIGUSR2", "User-defined signal 2"),
    Row(SIGXCPU, "SIGXCPU", "CPU time limit exceeded"),
};

}  // namespace

const SignalRow* FindSignalRow(int signal) {
  for (const SignalRow& row : kSignalTable)
    if (row.signal == signal) return &row;
  return nullptr;
}

// Returns null both for an unlisted code and for a row without details.
const char* SignalDetailText(const SignalRow& row, int code) {
  for (int i = 0; i < row.detail_count; ++i)
    if (row.details[i].code == code) return row.details[i].text;
  return nullptr;
}

}  // namespace kivrel
