// The command loop's calls into the terminal layer, the keypad definitions
// and the help library.  Where a layer is not there yet its part answers
// plainly: lines are read from standard input, keys and help say that they
// are not available yet.
#include "cif/cif_adapt.h"

#include "cif/cif_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

void cifadapt_terminal_begin(void) {}

void cifadapt_terminal_end(void)
{
    std::fflush(stdout);
}

bool cifadapt_read_terminal_line(const char *prompt, char *buf, size_t size)
{
    std::fputs(prompt, stdout);
    std::fflush(stdout);
    if (std::fgets(buf, (int)size, stdin) == nullptr)
        return false;
    size_t n = std::strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') {
        buf[--n] = '\0';
    } else if (n + 1 >= size) {
        // too long: the rest of the line is dropped, the caller refuses it
        int c;
        while ((c = std::getc(stdin)) != EOF && c != '\n') {
        }
    }
    return true;
}

void cifadapt_set_redirect_output(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    std::fflush(stdout);
    (void)dup2(fd, STDOUT_FILENO);
    close(fd);
}

void cifadapt_remember_line(const char *) {}

void cifadapt_help(const char *topic)
{
    write_formatted("HELP%s%s is not available yet\n", topic[0] != '\0' ? " " : "", topic);
}

void cifadapt_define_key(void)
{
    write_string(1, "DEFINE/KEY is not available yet\n");
    (void)cif_signal(ZEB_STS_FUNCNOTSUP);
}

void cifadapt_show_key(void)
{
    write_string(1, "SHOW KEY is not available yet\n");
    (void)cif_signal(ZEB_STS_FUNCNOTSUP);
}

// The value of every qualifier whose name begins with PASSW (in any case,
// abbreviations of /PASSWORD included) becomes asterisks; a quoted value
// is masked to its closing quote.
void cifadapt_mask_secrets(char *line)
{
    for (char *p = line; *p != '\0'; p++) {
        if (*p != '/')
            continue;
        char *q = p + 1;
        while (*q == ' ')
            q++;
        const char *name = q;
        while (std::isalnum((unsigned char)*q) || *q == '_' || *q == '$')
            q++;
        size_t len = (size_t)(q - name);
        if (len < 5 || strncasecmp(name, "PASSW", 5) != 0)
            continue;
        while (*q == ' ')
            q++;
        if (*q != '=' && *q != ':')
            continue;
        q++;
        while (*q == ' ')
            q++;
        char *v = q;
        if (*v == '"') {
            v++;
            while (*v != '\0') {
                if (*v == '"' && v[1] == '"') {
                    v += 2;
                    continue;
                }
                if (*v == '"')
                    break;
                v++;
            }
            if (*v == '"')
                v++;
        } else {
            while (*v != '\0' && *v != ' ' && *v != '/' && *v != ',')
                v++;
        }
        // The value becomes asterisks, eight at most: the line never grows,
        // and a long secret does not show its length.
        size_t vlen = (size_t)(v - q);
        size_t stars = vlen < 8 ? vlen : 8;
        std::memset(q, '*', stars);
        std::memmove(q + stars, v, std::strlen(v) + 1);
        p = q + (stars > 0 ? stars - 1 : 0);
    }
}
