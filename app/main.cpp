// Entry of the engine program.

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const bool help = argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "-?") == 0;
    if (help) {
        std::printf("Usage: %s [-berc:Vh?viRakSsl] [[--]key=value ...] [ cli [options] <command> <arguments> ]\n",
                    argc > 0 ? argv[0] : "Quillstone-Core");
        return 0;
    }
    std::fprintf(stderr, "illegal option -- %s\n", argv[1]);
    return 1;
}
