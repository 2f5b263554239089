/* HELP: the help library reader and the topic dialog.

   The library is read whole into memory on the first HELP and checked
   there, once: every record's indices, every text's offset and length, the
   NULs that end its lines, and that the sibling and child chains form a
   tree no deeper than CIFHELP_MAX_DEPTH.  After that the dialog walks the
   records without further checks, so a corrupt file is refused with
   HLBNCPTBL before anything is shown. */
#include "cif/cif_help.h"

#include "cif/cif_out.h"
#include "knl/knl_file.h"
#include "knl/knl_proc.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One node of the help tree. next and child are indices into the library's topics vector, and
// record 0 heads the top-level chain.
struct cifhelp__topic_t {
    int32_t unused;
    int32_t next;  /* next sibling, -1 at the end of the chain */
    int32_t child; /* first child, -1 when none */
    std::string name;
    std::vector<std::string> lines; /* the text, one entry per NUL-ended line */
};

} // namespace

struct cifhelp_library_t {
    // Set from the intro length the file declares. In plain mode it decides whether cifhelp_run
    // shows the library's own intro or a short built-in text.
    int has_intro;
    std::string intro; /* one newline after each line */
    std::vector<cifhelp__topic_t> topics;
};

namespace {

/* ---------------------------------------------------------------------
   Reading the library
   --------------------------------------------------------------------- */

/* A NUL-ended text at pos: its bytes and the position after the NUL; false
   when no NUL comes before the end. */
bool cifhelp__text_at(const uint8_t *bytes, size_t size, size_t *pos, std::string *out)
{
    // Keeps size - *pos from wrapping. At *pos == size the search covers zero bytes and finds
    // nothing, so an exhausted range fails as well.
    if (*pos > size)
        return false;
    const void *nul = memchr(bytes + *pos, 0, size - *pos);
    if (nul == nullptr)
        return false;
    size_t end = static_cast<size_t>(static_cast<const uint8_t *>(nul) - bytes);
    // Both outputs are written only once the NUL is found, so a failed call leaves pos and out as
    // they were.
    out->assign(reinterpret_cast<const char *>(bytes) + *pos, end - *pos);
    *pos = end + 1;
    return true;
}

/* A record "int int int name long int": blank-separated fields. */
struct cifhelp__record_t {
    // In a topic record b is the next sibling and c the first child. In the root record these
    // fields are not used: cifhelp_parse takes the topic count from offset and the intro length
    // from length.
    int64_t a, b, c;
    std::string name;
    int64_t offset, length;
};

// Accepts an optional sign and decimal digits, from -2147483647 to 2147483647, so a value that
// passes also fits an int32_t. out is written only on success.
bool cifhelp__number(const std::string &field, int64_t *out)
{
    if (field.empty() || field.size() > 19)
        return false;
    size_t i = (field[0] == '-' || field[0] == '+') ? 1 : 0;
    // A sign with no digit after it is not a number.
    if (i == field.size())
        return false;
    int64_t v = 0;
    for (; i < field.size(); ++i) {
        if (field[i] < '0' || field[i] > '9')
            return false;
        v = v * 10 + (field[i] - '0');
        // Tested after each digit, so v is at most INT32_MAX before the next multiplication and
        // the int64_t cannot overflow. "2147483648" is refused at its tenth digit.
        if (v > INT32_MAX)
            return false;
    }
    *out = field[0] == '-' ? -v : v;
    return true;
}

bool cifhelp__parse_record(const std::string &text, cifhelp__record_t *r)
{
    std::vector<std::string> f;
    size_t i = 0;
    // Scanning ends at the sixth field, so anything after it in the text is ignored.
    while (i < text.size() && f.size() < 6) {
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
            ++i;
        size_t start = i;
        while (i < text.size() && !isspace(static_cast<unsigned char>(text[i])))
            ++i;
        // Blanks at the end of the text leave i == start, which must not count as a field.
        if (i > start)
            f.emplace_back(text, start, i - start);
    }
    if (f.size() < 6)
        return false;
    // The name is a single field and so holds no blanks. That is what lets a topic path be written
    // as names separated by blanks.
    r->name = f[3];
    return cifhelp__number(f[0], &r->a) && cifhelp__number(f[1], &r->b) && cifhelp__number(f[2], &r->c) &&
           cifhelp__number(f[4], &r->offset) && cifhelp__number(f[5], &r->length);
}

/* The lines of a text of `length` bytes at `start`: each ends with a NUL
   inside the range. */
bool cifhelp__lines(const uint8_t *bytes, size_t start, size_t length, std::vector<std::string> *out)
{
    size_t pos = start;
    const size_t end = start + length;
    std::string line;
    while (pos < end) {
        // The end of the range is passed as the size, so a NUL lying beyond it does not count and
        // an unterminated last line is refused. For a length of 6 holding "ab", NUL, "cd", NUL,
        // pos goes from 0 to 3 to 6 and two lines result; a length of 0 gives none and succeeds.
        if (!cifhelp__text_at(bytes, end, &pos, &line))
            return false;
        out->push_back(line);
    }
    return true;
}

/* Every record reached at most once from record 0, and no deeper than the
   limit: the dialog can then follow the chains without looking back. */
bool cifhelp__is_tree(const std::vector<cifhelp__topic_t> &topics)
{
    if (topics.empty())
        return true;
    // One mark per record catches both a chain that loops back and a record reached from two
    // places.
    std::vector<char> seen(topics.size(), 0);
    struct item_t {
        int32_t index;
        int32_t depth;
    };
    // An explicit stack instead of recursion: siblings are followed in the inner loop, and only
    // child chains are pushed, with their depth. Top-level topics have depth 1.
    std::vector<item_t> todo{{0, 1}};
    while (!todo.empty()) {
        item_t it = todo.back();
        todo.pop_back();
        // No bounds check here: cifhelp_parse has already refused any next or child outside -1 to
        // count - 1.
        for (int32_t i = it.index; i != -1; i = topics[static_cast<size_t>(i)].next) {
            if (seen[static_cast<size_t>(i)])
                return false;
            seen[static_cast<size_t>(i)] = 1;
            int32_t child = topics[static_cast<size_t>(i)].child;
            if (child != -1) {
                // A topic at the limit may not have children. This also bounds how deep
                // cifhelp__level can recurse.
                if (it.depth >= CIFHELP_MAX_DEPTH)
                    return false;
                todo.push_back({child, it.depth + 1});
            }
        }
    }
    return true;
}

} // namespace

// Reads in file order: the magic, one text that is skipped, the root record, the intro lines, the
// topic records, then the data area with the topic texts. On success the caller owns *lib and
// releases it with cifhelp_free; on failure *lib is null.
zeb_status_t cifhelp_parse(const uint8_t *bytes, size_t size, cifhelp_library_t **lib)
{
    *lib = nullptr;
    // The length is tested first so that memcmp does not read past a short buffer.
    if (size < CIFHELP_MAGIC_LEN || memcmp(bytes, CIFHELP_MAGIC, CIFHELP_MAGIC_LEN) != 0 ||
        size > CIFHELP_MAX_FILE_SIZE)
        return ZEB_STS_HLBNCPTBL;
    size_t pos = CIFHELP_MAGIC_LEN;
    std::string text;
    cifhelp__record_t root;
    // Both calls fill the same string, so the first text only has to be present; the second is the
    // one parsed as the root record.
    if (!cifhelp__text_at(bytes, size, &pos, &text) || !cifhelp__text_at(bytes, size, &pos, &text) ||
        !cifhelp__parse_record(text, &root))
        return ZEB_STS_HLBNCPTBL;
    /* Each record takes at least a dozen bytes: a count beyond what the
       file can hold is refused before anything is allocated for it. */
    const int64_t count = root.offset - 1, intro_length = root.length;
    // The root's offset counts one more than the topics, so an offset of 4 means 3 records. With
    // 120 bytes left at most 10 records are accepted. The negative tests come first because the
    // casts would turn a negative value into a huge one.
    if (count < 0 || intro_length < 0 || static_cast<uint64_t>(count) > (size - pos) / 12 ||
        static_cast<uint64_t>(intro_length) > size - pos)
        return ZEB_STS_HLBNCPTBL;

    auto *l = new cifhelp_library_t();
    l->has_intro = intro_length > 0;
    // Whole lines are consumed until their bytes, NULs included, reach intro_length; the topic
    // records start right after the last one. For a length of 6 holding "ab", NUL, "cd", NUL, used
    // goes 3, 6 and the intro becomes two newline-ended lines.
    for (int64_t used = 0; used < intro_length;) {
        size_t before = pos;
        if (!cifhelp__text_at(bytes, size, &pos, &text)) {
            delete l;
            return ZEB_STS_HLBNCPTBL;
        }
        used += static_cast<int64_t>(pos - before);
        l->intro += text;
        l->intro += '\n';
    }

    std::vector<cifhelp__record_t> records(static_cast<size_t>(count));
    for (auto &r : records) {
        // The index ranges must hold before cifhelp__is_tree runs, since it uses them as
        // subscripts directly; -1 is allowed as the end mark.
        if (!cifhelp__text_at(bytes, size, &pos, &text) || !cifhelp__parse_record(text, &r) ||
            r.b < -1 || r.b >= count || r.c < -1 || r.c >= count) {
            delete l;
            return ZEB_STS_HLBNCPTBL;
        }
    }
    // Text offsets in the records are relative to the byte after the last record, so this is known
    // only once all of them are read.
    const size_t data = pos;
    l->topics.resize(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const cifhelp__record_t &r = records[i];
        cifhelp__topic_t &t = l->topics[i];
        // The limits are compared by subtraction, because adding offset and length could wrap.
        // With 100 bytes of data, offset 90 and length 10 pass while length 11 is refused.
        if (r.offset < 0 || r.length < 0 || static_cast<uint64_t>(r.offset) > size - data ||
            static_cast<uint64_t>(r.length) > size - data - static_cast<uint64_t>(r.offset) ||
            !cifhelp__lines(bytes, data + static_cast<size_t>(r.offset), static_cast<size_t>(r.length), &t.lines)) {
            delete l;
            return ZEB_STS_HLBNCPTBL;
        }
        t.unused = static_cast<int32_t>(r.a);
        t.next = static_cast<int32_t>(r.b);
        t.child = static_cast<int32_t>(r.c);
        t.name = r.name;
    }
    // Has to come after the loop above, which fills in the next and child links it follows.
    if (!cifhelp__is_tree(l->topics)) {
        delete l;
        return ZEB_STS_HLBNCPTBL;
    }
    *lib = l;
    return ZEB_STS_OK;
}

// Gives HLPNOTFND when the path cannot be opened or is not a regular file, and HLBNCPTBL when the
// content is refused. Ownership of *lib is as for cifhelp_parse.
zeb_status_t cifhelp_load(const char *path, cifhelp_library_t **lib)
{
    *lib = nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ZEB_STS_HLPNOTFND;
    struct stat st;
    // Asked of the open descriptor, so the type and size belong to the file that is then read,
    // even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ZEB_STS_HLPNOTFND;
    }
    // Tested before the buffer is allocated, so an oversized file costs no memory.
    if (static_cast<uint64_t>(st.st_size) > CIFHELP_MAX_FILE_SIZE) {
        close(fd);
        return ZEB_STS_HLBNCPTBL;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // read may return less than asked, so it is repeated until the buffer is full. An interrupted
    // call is retried; end of file or another error ends the loop with what was read.
    while (got < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    /* A file that shrank while read is parsed as far as it goes. */
    return cifhelp_parse(bytes.data(), got, lib);
}

void cifhelp_free(cifhelp_library_t *lib) { delete lib; }

int32_t cifhelp_topic_count(const cifhelp_library_t *lib) { return static_cast<int32_t>(lib->topics.size()); }

// The pointer belongs to the library and is good only until that is freed. An index out of range
// gives null.
const char *cifhelp_topic_name(const cifhelp_library_t *lib, int32_t index)
{
    if (index < 0 || static_cast<size_t>(index) >= lib->topics.size())
        return nullptr;
    return lib->topics[static_cast<size_t>(index)].name.c_str();
}

// Walks one level down for each word of path. Names must match in full, ignoring case, unlike the
// dialog, which accepts a leading part. An empty or blank path gives -1.
int32_t cifhelp_find_topic(const cifhelp_library_t *lib, const char *path)
{
    int32_t chain = lib->topics.empty() ? -1 : 0, found = -1;
    const char *p = path;
    while (*p != '\0') {
        while (*p == ' ')
            ++p;
        const char *end = p;
        while (*end != '\0' && *end != ' ')
            ++end;
        // Only blanks were left, so the topic found for the previous word stands.
        if (end == p)
            break;
        found = -1;
        for (int32_t i = chain; i != -1; i = lib->topics[static_cast<size_t>(i)].next) {
            const std::string &n = lib->topics[static_cast<size_t>(i)].name;
            // The sizes are compared first; without that, strncasecmp over n.size() characters
            // would let "SHOWING" match a topic SHOW.
            if (n.size() == static_cast<size_t>(end - p) && strncasecmp(n.c_str(), p, n.size()) == 0) {
                found = i;
                break;
            }
        }
        if (found == -1)
            return -1;
        // For a topic without children chain becomes -1, so any further word finds nothing and the
        // search returns -1.
        chain = lib->topics[static_cast<size_t>(found)].child;
        p = end;
    }
    return found;
}

/* ---------------------------------------------------------------------
   The dialog
   --------------------------------------------------------------------- */

namespace {

// The state of one HELP run, passed to every output and prompt function. stopped and quit are how
// a paging prompt deep inside the output tells the callers to give up.
struct cifhelp__dialog_t {
    const cifhelp_library_t *lib;
    cifhelp_reader_t reader;
    cifhelp_writer_t writer;
    int32_t page_height;
    int32_t width;
    int html;
    std::deque<std::string> pending; /* words of the answer not yet used */
    int32_t lines;                   /* lines written since the last paging prompt */
    bool stopped;                    /* output cut short at a paging prompt */
    bool quit;                       /* the reader reached the end of its input */
};

std::string cifhelp__html_base; // NOLINT(cert-err58-cpp): set by the web server's child

std::string cifhelp__upper(const std::string &s)
{
    std::string u(s);
    for (char &c : u)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return u;
}

// Appends to words without clearing it. Text that is empty or all blank adds nothing, which
// callers take as an empty answer.
void cifhelp__split(const char *text, std::deque<std::string> *words)
{
    const char *p = text;
    while (*p != '\0') {
        while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
            ++p;
        const char *start = p;
        while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (p > start)
            words->emplace_back(start, static_cast<size_t>(p - start));
    }
}

std::string cifhelp__html_escape(const std::string &s)
{
    std::string o;
    for (char c : s) {
        if (c == '<')
            o += "&lt;";
        else if (c == '>')
            o += "&gt;";
        else if (c == '&')
            o += "&amp;";
        else if (c == '"')
            o += "&quot;";
        else
            o += c;
    }
    return o;
}

/* A topic path as the web server's command URLs write it: a blank is
   "%20" and a slash "!" (the server turns them back), and the characters
   that would end the value or the attribute are escaped the same way. */
std::string cifhelp__url_escape(const std::string &s)
{
    std::string o;
    for (char ch : s) {
        // As an unsigned value, a byte from 0x80 up passes the c > ' ' test below instead of
        // counting as negative.
        auto c = static_cast<unsigned char>(ch);
        if (c == ' ')
            o += "%20";
        else if (c == '/')
            o += '!';
        else if (c == '&')
            o += "%26";
        else if (c == '"')
            o += "%22";
        else if (c == ':')
            o += "%3A";
        else if (c > ' ' && c != 0x7F && c != '<' && c != '>')
            o += static_cast<char>(c);
    }
    return o;
}

void cifhelp__page(cifhelp__dialog_t *d);

/* Everything goes out here: in plain mode each newline counts towards the
   page, and once output was cut short at a paging prompt nothing more is
   written until the dialog takes its next answer. */
void cifhelp__out(cifhelp__dialog_t *d, const std::string &text)
{
    if (d->stopped || d->quit)
        return;
    d->writer(text.c_str());
    if (d->html)
        return;
    // Lines are counted after the whole text is written, so one call carrying many lines is not
    // broken up; the prompt comes after it.
    for (char c : text)
        if (c == '\n')
            ++d->lines;
    // A page height of 24 prompts after 22 lines. A height of 2 or less turns paging off.
    if (d->page_height - 2 > 0 && d->lines >= d->page_height - 2)
        cifhelp__page(d);
}

void cifhelp__page(cifhelp__dialog_t *d)
{
    char answer[101];
    d->lines = 0;
    answer[0] = '\0';
    // A failing reader means the end of its input: quit silences all further output and ends the
    // loops at every level.
    if (!zeb_sts_ok(d->reader("\n Press RETURN to continue ... ", answer, sizeof answer))) {
        d->quit = true;
        return;
    }
    answer[sizeof answer - 1] = '\0';
    std::deque<std::string> words;
    cifhelp__split(answer, &words);
    // A bare RETURN simply lets the output go on. Words typed here replace any still pending and
    // stop the current output; cifhelp__next_word hands them out next.
    if (!words.empty()) {
        d->pending = words;
        d->stopped = true;
    }
}

std::string cifhelp__link(const cifhelp__dialog_t *, const std::string &path)
{
    return "<a href=\"" + cifhelp__html_base + "&verb=help&p1=" + cifhelp__url_escape(path) + "&\">";
}

// Shows each name of the path two columns further in than the one before. In HTML each is a link
// carrying the path so far: for SHOW and SYSTEM the links lead to "SHOW" and "SHOW SYSTEM".
void cifhelp__path_header(cifhelp__dialog_t *d, const std::vector<std::string> &path)
{
    cifhelp__out(d, d->html ? "</br>\n" : "\n");
    std::string so_far;
    for (size_t i = 0; i < path.size(); ++i) {
        if (!so_far.empty())
            so_far += ' ';
        so_far += path[i];
        if (d->html) {
            std::string indent;
            for (size_t k = 0; k < 2 * i; ++k)
                indent += "&nbsp";
            cifhelp__out(d, indent + cifhelp__link(d, so_far) + "<b>" + cifhelp__html_escape(path[i]) +
                                "</b></a>\n</br></br>\n");
        } else {
            cifhelp__out(d, std::string(2 * i, ' ') + path[i] + "\n\n");
        }
    }
}

// level is the number of topics above this one, so in plain mode the name lines up one step below
// the path header. The HTML form does not use it.
void cifhelp__show_topic(cifhelp__dialog_t *d, const cifhelp__topic_t &t, size_t level)
{
    if (d->html) {
        cifhelp__out(d, "&nbsp&nbsp<font color=#000080 ><b><i>" + cifhelp__html_escape(t.name) +
                            "</i></b></font></br>\n<pre>\n");
        for (const std::string &line : t.lines)
            cifhelp__out(d, cifhelp__html_escape(line) + "\n");
        cifhelp__out(d, "</pre>\n</br>\n");
        return;
    }
    cifhelp__out(d, std::string(2 * level, ' ') + t.name + "\n\n");
    for (const std::string &line : t.lines)
        cifhelp__out(d, line + "\n");
    cifhelp__out(d, "\n");
}

void cifhelp__subtopic_list(cifhelp__dialog_t *d, const std::vector<std::string> &path, int32_t first)
{
    if (first == -1)
        return;
    const std::vector<cifhelp__topic_t> &topics = d->lib->topics;
    if (d->html) {
        std::string prefix;
        for (const std::string &w : path)
            prefix += w + " ";
        cifhelp__out(d, "<pre><H4>  Additional information available:</H4>\n</br>\n"
                        "<table BORDER=\"1\" width=\"100%\" ALIGN=left>");
        int32_t cells = 0;
        for (int32_t i = first; i != -1; i = topics[static_cast<size_t>(i)].next) {
            const std::string &name = topics[static_cast<size_t>(i)].name;
            if (cells % 4 == 0)
                cifhelp__out(d, "<tr>\n");
            cifhelp__out(d, "<td width=\"25%\">\n" + cifhelp__link(d, prefix + name) + cifhelp__html_escape(name) +
                                "\n</a>\n</td>\n");
            if (++cells % 4 == 0)
                cifhelp__out(d, "</tr>\n");
        }
        // Fills the last row up to four cells and closes it: with 6 topics, two empty cells are
        // added. A full row was already closed in the loop.
        if (cells % 4 != 0) {
            for (; cells % 4 != 0; ++cells)
                cifhelp__out(d, "<td width=\"25%\">&nbsp</td>\n");
            cifhelp__out(d, "</tr>\n");
        }
        cifhelp__out(d, "</table></br>\n</pre>");
        return;
    }
    // A width of 20 or less falls back to 80 columns.
    const size_t width = d->width > 20 ? static_cast<size_t>(d->width) : 80;
    cifhelp__out(d, "\n  Additional information available:\n\n");
    std::string row = "  ";
    for (int32_t i = first; i != -1; i = topics[static_cast<size_t>(i)].next) {
        const std::string &name = topics[static_cast<size_t>(i)].name;
        // The first test keeps a name wider than the line from causing an empty row: it is put on
        // a row of its own instead.
        if (row.size() > 2 && row.size() + name.size() > width) {
            cifhelp__out(d, row.substr(0, row.find_last_not_of(' ') + 1) + "\n");
            row = "  ";
        }
        row += name;
        // Pads to the next 16-column stop after the two-blank margin. A 4-letter name takes the
        // row from 6 to 18 characters; a 16-letter name gets 16 more blanks, so neighbours are
        // always separated.
        row.append(16 - (row.size() - 2) % 16, ' ');
    }
    if (row.size() > 2)
        cifhelp__out(d, row.substr(0, row.find_last_not_of(' ') + 1) + "\n");
    cifhelp__out(d, "\n");
}

std::string cifhelp__joined(const std::vector<std::string> &path)
{
    std::string s;
    for (const std::string &w : path) {
        if (!s.empty())
            s += ' ';
        s += w;
    }
    return s;
}

/* The next word: a pending one, else (plain mode) the reader's answer.
   False for an empty answer, in HTML mode once the words run out, and at
   the end of the reader's input. */
bool cifhelp__next_word(cifhelp__dialog_t *d, const std::vector<std::string> &path, std::string *word)
{
    // Taking the next answer is what lets output resume after a paging prompt cut it short.
    d->stopped = false;
    if (d->pending.empty()) {
        if (d->html || d->quit)
            return false;
        std::string prompt = path.empty() ? "\nTopic? " : "\n" + cifhelp__joined(path) + " Subtopic? ";
        char answer[CIFHELP_ANSWER_SIZE];
        // A reader that succeeds without storing anything then counts as an empty answer.
        answer[0] = '\0';
        if (!zeb_sts_ok(d->reader(prompt.c_str(), answer, sizeof answer))) {
            d->quit = true;
            return false;
        }
        answer[sizeof answer - 1] = '\0';
        // The user has just answered a prompt, so the page count starts afresh.
        d->lines = 0;
        cifhelp__split(answer, &d->pending);
        if (d->pending.empty())
            return false;
    }
    *word = d->pending.front();
    d->pending.pop_front();
    return true;
}

// Runs the dialog for one level of the tree, recursing for a topic's children. An empty answer
// returns to the caller's loop, which prompts one level up, or ends HELP at the top. For "SHOW
// SYSTEM", SHOW is matched here and SYSTEM is still pending when the call for its children starts.
void cifhelp__level(cifhelp__dialog_t *d, std::vector<std::string> &path, int32_t first)
{
    const std::vector<cifhelp__topic_t> &topics = d->lib->topics;
    // With words still pending the user already named what to see, so the list is left out.
    if (d->pending.empty())
        cifhelp__subtopic_list(d, path, first);
    std::string word;
    while (!d->quit && cifhelp__next_word(d, path, &word)) {
        if (word == "?") {
            cifhelp__path_header(d, path);
            cifhelp__subtopic_list(d, path, first);
            continue;
        }
        std::string key = cifhelp__upper(word);
        // Matching is by leading part anyway, so "SH*" means the same as "SH". A lone "*" leaves
        // an empty key, which matches every topic at this level.
        while (!key.empty() && key.back() == '*')
            key.pop_back();
        int32_t match = -1;
        for (int32_t i = first; i != -1 && match == -1; i = topics[static_cast<size_t>(i)].next)
            if (cifhelp__upper(topics[static_cast<size_t>(i)].name).starts_with(key))
                match = i;
        if (match == -1) {
            std::string where = cifhelp__joined(path);
            cifhelp__out(d, "\nSorry, no documentation on " + (where.empty() ? "" : where + " ") +
                                cifhelp__upper(word) + (d->html ? "\n<br>\n" : "\n"));
            // The remaining words were meant as subtopics of a topic that does not exist, so they
            // must not be looked up at this level.
            d->pending.clear();
            cifhelp__subtopic_list(d, path, first);
            continue;
        }
        cifhelp__path_header(d, path);
        const cifhelp__topic_t &m = topics[static_cast<size_t>(match)];
        // Choosing this entry shows the siblings after it whose names start with a slash, instead
        // of its own text, and stays at this level. The name is compared exactly, case included.
        if (m.name == "Qualifiers") {
            for (int32_t i = m.next; i != -1; i = topics[static_cast<size_t>(i)].next)
                if (topics[static_cast<size_t>(i)].name.starts_with("/"))
                    cifhelp__show_topic(d, topics[static_cast<size_t>(i)], path.size());
            continue;
        }
        int32_t shown = 0;
        // Every sibling that fits the key is shown, not just the first. If "SH" fits both SHOW and
        // SHUTDOWN, shown becomes 2 and the dialog stays at this level, as there is no single
        // topic to go into.
        for (int32_t i = match; i != -1; i = topics[static_cast<size_t>(i)].next) {
            if (cifhelp__upper(topics[static_cast<size_t>(i)].name).starts_with(key)) {
                cifhelp__show_topic(d, topics[static_cast<size_t>(i)], path.size());
                ++shown;
            }
        }
        /* Text typed at a paging prompt is the next topic at this level,
           not a subtopic of the one that was cut short. */
        if (m.child != -1 && shown == 1 && !d->stopped && !d->quit) {
            // The topic's full name goes on the path, not the abbreviation typed, so prompts and
            // links spell it out. The vector is shared by all levels, so the pop below must match
            // this push.
            path.push_back(m.name);
            cifhelp__level(d, path, m.child);
            path.pop_back();
        }
    }
}

// Reads one line from standard input. End of file or a read error gives CDUEOF, which the dialog
// turns into quit.
zeb_status_t cifhelp__default_reader(const char *prompt, char *buffer, int32_t size)
{
    if (prompt[0] == '\n') {
        write_string(1, "\n");
        ++prompt;
    }
    write_string(1, prompt);
    // The prompt ends without a newline, so it could stay in the buffer while fgets waits.
    fflush(stdout);
    if (size < 2 || fgets(buffer, size, stdin) == nullptr)
        return ZEB_STS_CDUEOF;
    // A line whose first byte is NUL is turned into a bare newline, which splits into no words,
    // like an empty answer.
    if (buffer[0] == '\0')
        snprintf(buffer, static_cast<size_t>(size), "\n");
    return ZEB_STS_OK;
}

void cifhelp__default_writer(const char *text) { write_string(1, text); }

// Used by cifhelp_help_command only. Neither pointer is ever null, because cifhelp_set_terminal
// puts the defaults back when given null.
cifhelp_reader_t cifhelp__terminal_reader = cifhelp__default_reader;
cifhelp_writer_t cifhelp__terminal_writer = cifhelp__default_writer;

// The library kept from one HELP to the next, null until a load succeeds. cifhelp_forget_library
// frees it.
cifhelp_library_t *cifhelp__kept;
bool cifhelp__path_known;
char cifhelp__path[KNL_FILE_PATH_MAX];

} // namespace

// Runs one dialog over a library it neither changes nor frees. All dialog state is in d, so
// nothing carries over to the next call.
zeb_status_t cifhelp_run(const cifhelp_library_t *lib, const char *topic_text, cifhelp_reader_t reader,
                         cifhelp_writer_t writer, int32_t page_height, int32_t width, int html)
{
    cifhelp__dialog_t d{lib, reader, writer, page_height, width, html, {}, 0, false, false};
    cifhelp__split(topic_text != nullptr ? topic_text : "", &d.pending);
    // The intro appears only when no topic was given; otherwise the words go straight to
    // cifhelp__level.
    if (d.pending.empty()) {
        if (html) {
            cifhelp__out(&d, "<H1><font color=#000080 ><b>Welcome to ZEB Help</b></font></H1>\n<pre>" +
                                 cifhelp__html_escape(lib->intro) + "</pre>\n");
        } else if (lib->has_intro) {
            cifhelp__out(&d, lib->intro);
        } else {
            cifhelp__out(&d, "\nHELP\n\n");
            cifhelp__out(&d, "  The HELP command\n");
        }
    }
    std::vector<std::string> path;
    // An empty library has no record 0, so the walk starts at the end mark.
    cifhelp__level(&d, path, lib->topics.empty() ? -1 : 0);
    return ZEB_STS_OK;
}

const char *cifhelp_library_path(void)
{
    if (cifhelp__path_known)
        return cifhelp__path;
    // Set before the lookup, so whichever branch supplies the path, later calls return it without
    // searching again.
    cifhelp__path_known = true;
    if (knl_get_help_library_path(cifhelp__path))
        return cifhelp__path;
    /* Next to the running program: a build tree or an unpacked kit needs no
       setting. */
    char image[KNL_FILE_PATH_MAX];
    if (knl_get_image_file_name(nullptr, image, sizeof image)) {
        char *slash = strrchr(image, '/');
        if (slash != nullptr) {
            // Cuts the text after the last slash and keeps the slash: "/a/bin/prog" becomes
            // "/a/bin/", and the candidate is "/a/bin/zeb.hlb".
            slash[1] = '\0';
            int w = snprintf(cifhelp__path, sizeof cifhelp__path, "%szeb.hlb", image);
            // A result as long as the buffer or longer was truncated and would name a different
            // file. The candidate is taken only if it is readable.
            if (w > 0 && w < static_cast<int>(sizeof cifhelp__path) && access(cifhelp__path, R_OK) == 0)
                return cifhelp__path;
        }
    }
    // The last resort is returned without checking that it exists; cifhelp_load reports it if it
    // cannot be opened.
    snprintf(cifhelp__path, sizeof cifhelp__path, "%s/%s", "/zeb", "zeb.hlb");
    return cifhelp__path;
}

zeb_status_t cifhelp_help(const char *topic_text, cifhelp_reader_t reader, cifhelp_writer_t writer,
                          int32_t page_height, int32_t width, int html)
{
    /* A library that did not open or was refused is tried again at the
       next HELP: the operator may have put it right meanwhile. */
    if (cifhelp__kept == nullptr) {
        // cifhelp_load sets the pointer to null before anything else, so after a failure it is
        // still null and the next call tries again.
        zeb_status_t s = cifhelp_load(cifhelp_library_path(), &cifhelp__kept);
        if (cifhelp__kept == nullptr)
            return s;
    }
    return cifhelp_run(cifhelp__kept, topic_text, reader, writer, page_height, width, html);
}

zeb_status_t cifhelp_help_command(const char *topic_text, int32_t page_height, int32_t width)
{
    std::string text = topic_text != nullptr ? topic_text : "";
    int html = 0;
    std::string lower = text;
    for (char &c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Searched in the lowercase copy, which has the same length, so the position also holds in
    // text, whose case is kept.
    size_t at = lower.find("/format");
    if (at != std::string::npos) {
        size_t blank = text.find(' ', at);
        // Everything up to the first blank after the qualifier is dropped, so "/format=html SHOW
        // SYSTEM" leaves "SHOW SYSTEM". With no blank there is no topic, and the welcome page is
        // shown.
        text = blank == std::string::npos ? "" : text.substr(blank + 1);
        html = 1;
        cifoutp_set_html(1);
        page_height = 2048;
        width = 0;
    }
    return cifhelp_help(text.c_str(), cifhelp__terminal_reader, cifhelp__terminal_writer, page_height, width,
                        html);
}

// A null argument restores the default for that one function.
void cifhelp_set_terminal(cifhelp_reader_t reader, cifhelp_writer_t writer)
{
    cifhelp__terminal_reader = reader != nullptr ? reader : cifhelp__default_reader;
    cifhelp__terminal_writer = writer != nullptr ? writer : cifhelp__default_writer;
}

void cifhelp_set_html_base(const char *base_url) { cifhelp__html_base = base_url != nullptr ? base_url : ""; }

// Makes the next HELP look up the path and load the file again. Pointers from cifhelp_topic_name
// into the kept library are no longer valid after this.
void cifhelp_forget_library(void)
{
    cifhelp_free(cifhelp__kept);
    cifhelp__kept = nullptr;
    cifhelp__path_known = false;
}
