#include <cstdio>

int main(int, char**) {
    std::fputs("ondrel: no command-line mode given, and the menu-bar application is not part of this build yet\n",
               stderr);
    return 0;
}
