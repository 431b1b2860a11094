// Prints the regional settings that Wine gives this user, for the check of
// scripts/with-wine.sh: the short date and long time formats and the ANSI
// code page.
#include <windows.h>

#include <cstdio>

static void Print(const char* key, LCTYPE type) {
    char buf[128] = "";
    GetLocaleInfoA(LOCALE_USER_DEFAULT, type, buf, sizeof buf);
    std::printf("%s=%s\n", key, buf);
}

int main() {
    Print("shortdate", LOCALE_SSHORTDATE);
    Print("longtime", LOCALE_STIMEFORMAT);
    std::printf("acp=%u\n", GetACP());
    return 0;
}
