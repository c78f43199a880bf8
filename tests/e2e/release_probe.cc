// A release of the program for the update tests: an executable for this machine that writes its
// arguments, argv[0] first, one a line, to the file that QUARVANE_PROBE_RAN names, and ends.

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    char const* ran = std::getenv("QUARVANE_PROBE_RAN");
    if (ran == nullptr)
        return 2;
    std::FILE* out = std::fopen(ran, "w");
    if (out == nullptr)
        return 1;
    for (int i = 0; i < argc; ++i)
        std::fprintf(out, "%s\n", argv[i]);
    return std::fclose(out) == 0 ? 0 : 1;
}
