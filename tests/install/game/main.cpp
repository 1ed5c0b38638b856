// A game outside the tree: names itself, uses temporary memory and a handle.
#include <cstdio>
#include <cstring>

#include <mem_qv9m.h>

int main(int, char** argv) {
  QPXSystem::SetApplicationNameFromArg0(argv[0]);
  char* tmp = static_cast<char*>(QPXMEMTmp::Malloc(100));
  std::strcpy(tmp, "hello");
  HSimple<char> text;
  text.resize(64);
  std::strcpy(text.ptr(), tmp);
  QPXMEMTmp::Free(tmp);
  bool ok = std::strcmp(text.ptr(), "hello") == 0 && std::strcmp(QPXSystem::AppName, "TINYGAME") == 0;
  text.release();
  QPXSystem::DeinitSystem();
  std::printf("tinygame: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
