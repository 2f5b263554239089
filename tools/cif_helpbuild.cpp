// cif_helpbuild OUTPUT SOURCE...: builds HELP's library file from help
// texts.  Run by the build over cif/help/*.hlp; the tests run it over their
// own fixtures.
//
// Source format, line by line:
//   "!" in column 1          a comment
//   "<level> <name>"         a topic: the level (1 to 9) in column 1, one
//                            blank or more, the name (no blanks); a level may
//                            be at most one deeper than the topic before it
//   anything else            text of the topic above, kept as written (so
//                            indent text lines; a line that begins with a
//                            digit in column 1 is taken as a topic line;
//                            the builder indents the text of a deeper
//                            topic by two blanks per level, as HELP
//                            indents its name)
// Text before a file's first topic is the introduction.  Blank lines at the
// start and end of every text are dropped.  Topics of level 1 are sorted by
// name, whatever file they come from; deeper ones keep their order (so that
// "Qualifiers" is followed by its "/..." topics).
//
// The output is written under a temporary name and renamed: a failed run
// leaves the old library in place.  Exit status 0, or 1 with a message
// naming the file and line.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct node_t {
    std::string name;
    int level = 0;
    std::vector<std::string> text;
    std::vector<std::unique_ptr<node_t>> children;
    int index = -1;
};

std::string upper(const std::string &s)
{
    std::string u(s);
    for (char &c : u)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return u;
}

void trim_blank_lines(std::vector<std::string> *lines)
{
    auto blank = [](const std::string &l) { return l.find_first_not_of(" \t") == std::string::npos; };
    while (!lines->empty() && blank(lines->back()))
        lines->pop_back();
    size_t first = 0;
    while (first < lines->size() && blank((*lines)[first]))
        ++first;
    lines->erase(lines->begin(), lines->begin() + static_cast<long>(first));
}

bool fail(const std::string &where, const std::string &what)
{
    fprintf(stderr, "cif_helpbuild: %s: %s\n", where.c_str(), what.c_str());
    return false;
}

// Reads one source file into the tree below root.
bool read_source(const char *file, node_t *root, std::vector<std::string> *intro)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return fail(file, "cannot be read");
    std::vector<node_t *> stack{root}; // stack[k]: the latest topic of level k
    std::vector<std::string> *text = intro;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string where = std::string(file) + ":" + std::to_string(number);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find('\0') != std::string::npos)
            return fail(where, "a NUL byte");
        size_t end = line.find_last_not_of(' ');
        line.erase(end == std::string::npos ? 0 : end + 1);
        if (!line.empty() && line[0] == '!')
            continue;
        if (line.empty() || !isdigit(static_cast<unsigned char>(line[0]))) {
            text->push_back(line);
            continue;
        }
        std::istringstream words(line);
        int level = 0;
        std::string name, extra;
        if (!(words >> level >> name) || (words >> extra))
            return fail(where, "a topic line is a level and one name: \"" + line + "\"");
        if (level < 1 || level > 9)
            return fail(where, "topic levels are 1 to 9");
        if (level > static_cast<int>(stack.size()))
            return fail(where, "topic " + name + " is more than one level below the topic before it");
        stack.resize(static_cast<size_t>(level));
        node_t *parent = stack.back();
        for (const auto &sibling : parent->children)
            if (upper(sibling->name) == upper(name))
                return fail(where, "topic " + name + " appears twice at the same place");
        auto node = std::make_unique<node_t>();
        node->name = name;
        node->level = level;
        text = &node->text;
        stack.push_back(node.get());
        parent->children.push_back(std::move(node));
    }
    return true;
}

void number_topics(node_t *node, int *next)
{
    for (auto &c : node->children) {
        c->index = (*next)++;
        trim_blank_lines(&c->text);
        // HELP writes a topic's name two blanks further in per level: its
        // text moves with it, so it stays under its name.
        for (std::string &l : c->text)
            if (!l.empty())
                l.insert(0, 2 * static_cast<size_t>(c->level - 1), ' ');
        number_topics(c.get(), next);
    }
}

// Records in index order (a pre-order walk), each followed by its children.
void write_records(const node_t *node, std::string *records, std::string *data)
{
    for (size_t i = 0; i < node->children.size(); ++i) {
        const node_t &c = *node->children[i];
        int next = i + 1 < node->children.size() ? node->children[i + 1]->index : -1;
        int child = c.children.empty() ? -1 : c.children[0]->index;
        size_t offset = data->size();
        for (const std::string &l : c.text) {
            data->append(l);
            data->push_back('\0');
        }
        char rec[64];
        snprintf(rec, sizeof rec, "%d %d %d ", c.level, next, child);
        records->append(rec);
        records->append(c.name);
        snprintf(rec, sizeof rec, " %zu %zu", offset, data->size() - offset);
        records->append(rec);
        records->push_back('\0');
        write_records(&c, records, data);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: cif_helpbuild OUTPUT SOURCE...\n");
        return 1;
    }
    node_t root;
    std::vector<std::string> intro;
    for (int i = 2; i < argc; ++i)
        if (!read_source(argv[i], &root, &intro))
            return 1;
    std::stable_sort(root.children.begin(), root.children.end(),
                     [](const auto &a, const auto &b) { return upper(a->name) < upper(b->name); });
    for (size_t i = 1; i < root.children.size(); ++i)
        if (upper(root.children[i]->name) == upper(root.children[i - 1]->name))
        {
            fail(root.children[i]->name, "the topic appears in two files");
            return 1;
        }
    trim_blank_lines(&intro);
    int count = 0;
    number_topics(&root, &count);

    std::string out = "CNV_HELP V1.01 ZEB help library";
    out.push_back('\0');
    std::string intro_bytes;
    for (const std::string &l : intro) {
        intro_bytes.append(l);
        intro_bytes.push_back('\0');
    }
    char rec[96];
    snprintf(rec, sizeof rec, "1 0 0 ZEB %d %zu", count + 1, intro_bytes.size());
    out.append(rec);
    out.push_back('\0');
    out.append(intro_bytes);
    std::string records, data;
    write_records(&root, &records, &data);
    out.append(records);
    out.append(data);

    std::string tmp = std::string(argv[1]) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (f == nullptr || fwrite(out.data(), 1, out.size(), f) != out.size() || fclose(f) != 0) {
        fail(tmp, strerror(errno));
        return 1;
    }
    if (rename(tmp.c_str(), argv[1]) != 0) {
        fail(argv[1], strerror(errno));
        return 1;
    }
    return 0;
}
