// A C++ host that has already used the C++ runtime and loaded another C++ module before it
// opens libki.so with dlopen: memory allocated before the load is freed after it, and a
// hundred sessions leave the process as they found it.
#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "session_cycle.h"
}

namespace {

template <typename F>
F Symbol(void* lib, const char* name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}

}  // namespace

int main() {
  auto early = std::make_unique<std::vector<std::string>>(100, std::string(200, 'x'));
  void* other = dlopen("libOpenImageIO_Util.so.2.4", RTLD_NOW | RTLD_LOCAL);
  if (!other) std::fprintf(stderr, "note: no other C++ module to load first: %s\n", dlerror());

  void* ki = dlopen(KI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!ki) {
    std::fprintf(stderr, "cannot load the library: %s\n", dlerror());
    return 1;
  }
  auto begin = Symbol<void (*)()>(ki, "KiBegin");
  auto end = Symbol<void (*)()>(ki, "KiEnd");
  auto info = Symbol<void (*)(const char*, ...)>(ki, "KiMsgInfo");
  ProcessState before, after;
  Observe(&before);
  for (int i = 0; i < 100; ++i) {
    begin();
    info("session %d", i);
    end();
  }
  early.reset();  // allocated before the library was loaded, freed after
  auto later = std::make_unique<std::string>(1000, 'y');
  later.reset();

  Observe(&after);
  int failures = Differences(&before, &after);
  std::printf("%d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
  return failures ? 1 : 0;
}
