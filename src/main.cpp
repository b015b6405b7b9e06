#include <cstdio>

int main() {
    std::puts("kelvara-time " KELVARA_VERSION);
    return 0;
}
