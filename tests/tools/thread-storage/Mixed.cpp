// Declarations the thread-storage check must accept and reject (never built).
#include <optional>
#include <string>
#include <vector>

struct Cache {
    ~Cache();
};

thread_local bool released = false;
thread_local Cache* cache = nullptr;
thread_local std::optional<unsigned> impersonated;
static thread_local unsigned long calls = 0;
thread_local DWORD lastError = 0;
// thread_local std::string notCode;  (a comment is not read)

thread_local std::string name;
void F() {
    static thread_local Cache kept;
    thread_local std::vector<int> rows{1, 2};
}
