// cif_gentab: reads the command language's definition (cif/commands.def)
// and writes the C++ source of its constant tables (cif/cdu.h), the
// declarations of every routine the tables name, and the routines that are
// marked as not built yet.  The source is checked first; any fault is
// reported as "file:line: message" and the program exits 1, so a bad
// definition fails the build.
//
//   cif_gentab <commands.def> <output.cpp>
//
// The format is described at the top of cif/commands.def.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int k_max_params = 8;
constexpr int k_place_command = 3;
constexpr int k_place_positional = 2;
constexpr int k_free_value = -1;
constexpr int k_rest_of_line = -42;
constexpr int k_by_qualifier = -1000;

struct token_t {
  std::string text;
  bool quoted = false;
};

struct line_t {
  int lineno = 0;
  std::vector<token_t> tokens;
};

// An entity as written in the source, before indices are known.
struct src_entity_t {
  int lineno = 0;
  bool is_param = false;
  std::string name; // qualifier or keyword name; the label of a parameter
  int min_length = 0;
  bool default_present = false;
  bool negatable = false;
  bool value_allowed = false;
  bool has_default = false;
  std::string default_text;
  bool list_allowed = false;
  bool value_required = false;
  bool rest_of_line = false;
  bool has_prompt = false;
  std::string prompt;
  int placement = k_place_command;
  bool secret = false;
  std::string change; // syntax id that takes over, or ""
  std::vector<src_entity_t> keywords;
  int out_index = -1;    // index of this entity in the output
  int out_first_kw = -1; // index of its first keyword in the output
};

struct src_syntax_t {
  int lineno = 0;
  bool is_verb = false;
  std::string name; // verb name, or the sub-syntax's id
  int min_length = 0;
  std::string routine;
  bool not_yet = false;
  bool fresh = false; // repeats none of the leading syntax's parameters
  std::vector<src_entity_t> params; // its own parameters
  std::vector<src_entity_t> quals;
  std::vector<std::pair<int, std::string>> disallow; // (line, infix text)
  // filled while resolving
  int index = -1;
  int inherited =
      -1; // parameters copied from the syntax that leads here; -1 unknown
  std::vector<const src_entity_t *> all_params;
  std::string form; // "SHOW NODE", for messages of routines not built
  int first_param = 0, first_qual = 0, disallow_start = -1;
};

struct leader_t {
  int syntax = -1;    // leading syntax
  int param_pos = -1; // 1-based parameter position, 0 for a qualifier
  std::string via;    // the keyword or qualifier
  int lineno = 0;
  bool by_qualifier = false;
};

std::string g_file;
int g_errors = 0;

void fail(int lineno, const std::string &msg) {
  // a line of a group is checked once per use: report it once
  static std::set<std::string> said;
  if (!said.insert(std::to_string(lineno) + msg).second) {
    return;
  }
  std::fprintf(stderr, "%s:%d: %s\n", g_file.c_str(), lineno, msg.c_str());
  ++g_errors;
}

std::string upper(std::string s) {
  for (auto &c : s) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

bool tokenize(const std::string &text, int lineno, std::vector<token_t> &out) {
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      break;
    }
    token_t t;
    if (c == '"') {
      t.quoted = true;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            t.text += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        t.text += text[i++];
      }
      if (!closed) {
        fail(lineno, "unterminated quoted text");
        return false;
      }
    } else if (c == '(' || c == ')') {
      t.text = std::string(1, c);
      ++i;
    } else {
      while (i < text.size() && text[i] != ' ' && text[i] != '\t' &&
             text[i] != '\r' && text[i] != '(' && text[i] != ')' &&
             text[i] != '"') {
        t.text += text[i++];
      }
    }
    out.push_back(t);
  }
  return true;
}

bool parse_int(const token_t &t, int &v) {
  if (t.quoted || t.text.empty()) {
    return false;
  }
  char *end = nullptr;
  long n = std::strtol(t.text.c_str(), &end, 10);
  if (*end != '\0' || n < 0 || n > 1000) {
    return false;
  }
  v = static_cast<int>(n);
  return true;
}

bool valid_name(const std::string &s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (!(std::isupper(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '_' ||
          c == '$')) {
      return false;
    }
  }
  return true;
}

bool valid_ident(const std::string &s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) {
    return false;
  }
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
      return false;
    }
  }
  return true;
}

// Reads the flags after "param LABEL" or "qual NAME MIN" into e.
void read_flags(const line_t &ln, size_t from, src_entity_t &e) {
  const auto &tk = ln.tokens;
  for (size_t i = from; i < tk.size(); ++i) {
    const std::string &w = tk[i].text;
    auto need_arg = [&](const char *what) -> const token_t * {
      if (i + 1 >= tk.size()) {
        fail(ln.lineno, std::string("'") + what + "' needs a value");
        return nullptr;
      }
      return &tk[++i];
    };
    if (tk[i].quoted) {
      fail(ln.lineno, "unexpected quoted text \"" + w + "\"");
    } else if (w == "required") {
      // a qualifier that must have a value takes one
      e.value_required = true;
      e.value_allowed = true;
    } else if (w == "present") {
      e.default_present = true;
    } else if (w == "neg") {
      if (e.is_param) {
        fail(ln.lineno, "a parameter cannot be negatable");
      }
      e.negatable = true;
    } else if (w == "value") {
      e.value_allowed = true;
    } else if (w == "novalue") {
      e.value_allowed = false;
    } else if (w == "list") {
      e.list_allowed = true;
      e.value_allowed = true;
    } else if (w == "rest") {
      if (!e.is_param) {
        fail(ln.lineno, "only a parameter can take the rest of the line");
      }
      e.rest_of_line = true;
    } else if (w == "secret") {
      e.secret = true;
    } else if (w == "place2") {
      e.placement = k_place_positional;
    } else if (w == "default") {
      if (const token_t *a = need_arg("default")) {
        if (!a->quoted) {
          fail(ln.lineno, "a default text is written in double quotes");
        }
        e.has_default = true;
        e.default_text = a->text;
        e.value_allowed = true;
      }
    } else if (w == "prompt") {
      if (const token_t *a = need_arg("prompt")) {
        if (!a->quoted) {
          fail(ln.lineno, "a prompt is written in double quotes");
        }
        e.has_prompt = true;
        e.prompt = a->text;
      }
    } else if (w == "->") {
      if (const token_t *a = need_arg("->")) {
        e.change = a->text;
      }
    } else {
      fail(ln.lineno, "unknown word '" + w + "'");
    }
  }
}

// DISALLOW: infix (names, and, or, not, parentheses) to postfix.
struct dis_ins_t {
  int code;
  int count;
  std::string name;
};

struct dis_parser_t {
  std::vector<token_t> tk;
  size_t pos = 0;
  int lineno = 0;
  std::vector<dis_ins_t> out;
  std::vector<std::string> names;
  bool bad = false;

  bool is_word(const char *w) const {
    return pos < tk.size() && !tk[pos].quoted && upper(tk[pos].text) == w;
  }
  void expr() {
    term();
    while (!bad && is_word("OR")) {
      ++pos;
      term();
      out.push_back({2, 0, ""});
    }
  }
  void term() {
    factor();
    while (!bad && is_word("AND")) {
      ++pos;
      factor();
      out.push_back({1, 0, ""});
    }
  }
  void factor() {
    if (pos >= tk.size()) {
      fail(lineno, "DISALLOW rule ends too early");
      bad = true;
      return;
    }
    if (is_word("NOT")) {
      ++pos;
      factor();
      out.push_back({3, 0, ""});
      return;
    }
    if (tk[pos].text == "(" && !tk[pos].quoted) {
      ++pos;
      expr();
      if (bad) {
        return;
      }
      if (pos >= tk.size() || tk[pos].text != ")") {
        fail(lineno, "DISALLOW rule: ')' expected");
        bad = true;
        return;
      }
      ++pos;
      return;
    }
    std::string n = upper(tk[pos].text);
    if (n == ")" || n == "AND" || n == "OR") {
      fail(lineno,
           "DISALLOW rule: a name expected before '" + tk[pos].text + "'");
      bad = true;
      return;
    }
    ++pos;
    names.push_back(n);
    out.push_back({0, 0, n});
  }
};

std::string c_string(const std::string &s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      r += '\\';
    }
    r += c;
  }
  return r + "\"";
}

std::string c_opt_string(bool has, const std::string &s) {
  return has ? c_string(s) : "nullptr";
}

// The verb matching rule of the parser: L is the typed length when it is
// shorter than max(min, 4), else that value.
bool abbrev_matches(const std::string &typed, const std::string &name,
                    int min_length, int &used) {
  int cap = min_length > 4 ? min_length : 4;
  int l = static_cast<int>(typed.size()) < cap ? static_cast<int>(typed.size())
                                               : cap;
  used = l;
  return static_cast<int>(name.size()) >= l &&
         name.compare(0, static_cast<size_t>(l), typed, 0,
                      static_cast<size_t>(l)) == 0;
}

struct generator_t {
  std::vector<src_syntax_t> syntaxes; // verbs first, then subs, in source order
  std::map<std::string, std::vector<line_t>> groups;
  int expected_verbs = -1;
  int expected_verbs_line = 0;
  std::map<std::string, int> sub_index;
  std::vector<std::vector<leader_t>> leaders;

  bool read(const std::string &path);
  void add_line(const line_t &ln, src_syntax_t *&cur, src_entity_t *&owner,
                int depth);
  void check_and_resolve();
  bool resolve_params(int s, std::set<int> &busy);
  void check_keywords(const src_entity_t &e);
  void check_syntax(const src_syntax_t &s);
  std::string form_of(int s, std::set<int> &busy);
  bool write(const std::string &path);
};

bool generator_t::read(const std::string &path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open\n", path.c_str());
    return false;
  }
  std::vector<line_t> lines;
  std::string text;
  int lineno = 0;
  while (std::getline(in, text)) {
    ++lineno;
    line_t ln;
    ln.lineno = lineno;
    if (!tokenize(text, lineno, ln.tokens) || ln.tokens.empty()) {
      continue;
    }
    lines.push_back(ln);
  }
  // Groups first, so that "use" may come before the group's definition.
  std::vector<line_t> body;
  std::string group;
  int group_line = 0;
  for (const auto &ln : lines) {
    const std::string &w = ln.tokens[0].text;
    if (w == "group") {
      if (!group.empty()) {
        fail(ln.lineno, "group inside group " + group);
      }
      if (ln.tokens.size() != 2) {
        fail(ln.lineno, "group needs one name");
        continue;
      }
      group = ln.tokens[1].text;
      group_line = ln.lineno;
      if (groups.count(group) != 0) {
        fail(ln.lineno, "duplicate group " + group);
      }
      groups[group];
    } else if (w == "end") {
      if (group.empty()) {
        fail(ln.lineno, "end without group");
      }
      group.clear();
    } else if (!group.empty()) {
      groups[group].push_back(ln);
    } else {
      body.push_back(ln);
    }
  }
  if (!group.empty()) {
    fail(group_line, "group " + group + " has no end");
  }
  src_syntax_t *cur = nullptr;
  src_entity_t *owner = nullptr;
  // Verbs take records 0.. in source order, subs follow: collect apart.
  std::vector<src_syntax_t> verbs, subs;
  std::vector<std::pair<bool, size_t>> order;
  for (const auto &ln : body) {
    const std::string &w = ln.tokens[0].text;
    if (w == "verbs") {
      if (ln.tokens.size() != 2 || !parse_int(ln.tokens[1], expected_verbs)) {
        fail(ln.lineno, "verbs needs a count");
      }
      expected_verbs_line = ln.lineno;
      continue;
    }
    if (w == "verb" || w == "sub") {
      src_syntax_t s;
      s.lineno = ln.lineno;
      s.is_verb = (w == "verb");
      size_t i = 1;
      if (ln.tokens.size() < 2) {
        fail(ln.lineno, w + " needs a name");
        continue;
      }
      s.name = ln.tokens[i++].text;
      if (s.is_verb) {
        if (!valid_name(s.name)) {
          fail(ln.lineno, "verb name '" + s.name +
                              "' must be upper case letters, digits, _ or $");
        }
        if (i >= ln.tokens.size() || !parse_int(ln.tokens[i], s.min_length)) {
          fail(ln.lineno, "verb " + s.name + " needs its minimum length");
        } else {
          ++i;
        }
      } else if (!valid_ident(s.name)) {
        fail(ln.lineno,
             "sub-syntax id '" + s.name + "' must be letters, digits or _");
      }
      while (i < ln.tokens.size()) {
        const std::string &f = ln.tokens[i].text;
        if (f == "routine" && i + 1 < ln.tokens.size()) {
          s.routine = ln.tokens[i + 1].text;
          if (!valid_ident(s.routine)) {
            fail(ln.lineno,
                 "routine name '" + s.routine + "' is not an identifier");
          }
          i += 2;
        } else if (f == "notyet") {
          s.not_yet = true;
          ++i;
        } else if (f == "fresh" && !s.is_verb) {
          s.fresh = true;
          ++i;
        } else {
          fail(ln.lineno, "unknown word '" + f + "'");
          ++i;
        }
      }
      if (s.not_yet && s.routine.empty()) {
        fail(ln.lineno, "notyet without a routine");
      }
      if (s.is_verb) {
        order.push_back({true, verbs.size()});
        verbs.push_back(s);
      } else {
        order.push_back({false, subs.size()});
        subs.push_back(s);
      }
      cur = nullptr;
      owner = nullptr;
      continue;
    }
    if (order.empty()) {
      fail(ln.lineno, "'" + w + "' before any verb");
      continue;
    }
    cur = order.back().first ? &verbs[order.back().second]
                             : &subs[order.back().second];
    add_line(ln, cur, owner, 0);
  }
  syntaxes = verbs;
  syntaxes.insert(syntaxes.end(), subs.begin(), subs.end());
  return true;
}

void generator_t::add_line(const line_t &ln, src_syntax_t *&cur,
                           src_entity_t *&owner, int depth) {
  const std::string &w = ln.tokens[0].text;
  if (w == "use") {
    if (ln.tokens.size() != 2 || groups.count(ln.tokens[1].text) == 0) {
      fail(ln.lineno, "use needs the name of a group");
      return;
    }
    if (depth > 4) {
      fail(ln.lineno, "groups nest too deep");
      return;
    }
    for (const auto &g : groups[ln.tokens[1].text]) {
      add_line(g, cur, owner, depth + 1);
    }
    return;
  }
  if (w == "param") {
    src_entity_t e;
    e.lineno = ln.lineno;
    e.is_param = true;
    e.value_allowed = true;
    if (ln.tokens.size() < 2 || ln.tokens[1].quoted) {
      fail(ln.lineno, "param needs a label");
      return;
    }
    e.name = ln.tokens[1].text;
    if (!valid_name(e.name)) {
      fail(ln.lineno, "parameter label '" + e.name + "' must be upper case");
    }
    read_flags(ln, 2, e);
    cur->params.push_back(e);
    owner = &cur->params.back();
    // later push_backs would move it: keywords attach through the index
    return;
  }
  if (w == "qual") {
    src_entity_t e;
    e.lineno = ln.lineno;
    if (ln.tokens.size() < 3 || !parse_int(ln.tokens[2], e.min_length)) {
      fail(ln.lineno, "qual needs a name and a minimum length");
      return;
    }
    e.name = ln.tokens[1].text;
    if (!valid_name(e.name)) {
      fail(ln.lineno, "qualifier name '" + e.name + "' must be upper case");
    }
    read_flags(ln, 3, e);
    cur->quals.push_back(e);
    owner = &cur->quals.back();
    return;
  }
  if (w == "key") {
    src_entity_t *o = nullptr;
    if (!cur->params.empty() && owner == &cur->params.back()) {
      o = owner;
    } else if (!cur->quals.empty() && owner == &cur->quals.back()) {
      o = owner;
    }
    if (o == nullptr) {
      fail(ln.lineno, "key must follow its param, qual or another key");
      return;
    }
    src_entity_t k;
    k.lineno = ln.lineno;
    if (ln.tokens.size() < 3 || !parse_int(ln.tokens[2], k.min_length)) {
      fail(ln.lineno, "key needs a name and a minimum length");
      return;
    }
    k.name = ln.tokens[1].text;
    if (!valid_name(k.name)) {
      fail(ln.lineno, "keyword '" + k.name + "' must be upper case");
    }
    for (size_t i = 3; i < ln.tokens.size(); ++i) {
      if (ln.tokens[i].text == "->" && i + 1 < ln.tokens.size()) {
        k.change = ln.tokens[++i].text;
      } else {
        fail(ln.lineno, "unknown word '" + ln.tokens[i].text + "' after a key");
      }
    }
    o->keywords.push_back(k);
    return;
  }
  if (w == "disallow") {
    std::string rest;
    for (size_t i = 1; i < ln.tokens.size(); ++i) {
      rest += (i > 1 ? " " : "") + ln.tokens[i].text;
    }
    cur->disallow.push_back({ln.lineno, rest});
    owner = nullptr;
    return;
  }
  fail(ln.lineno, "unknown line '" + w + "'");
}

// A sub-syntax repeats the parameters of the syntax that leads to it, up
// to the keyword parameter that led there, so numbering goes on across
// the change.  Returns false while a leading syntax is not resolved yet.
bool generator_t::resolve_params(int s, std::set<int> &) {
  src_syntax_t &sy = syntaxes[static_cast<size_t>(s)];
  if (sy.inherited >= 0) {
    return true;
  }
  auto &ls = leaders[static_cast<size_t>(s)];
  if (!sy.is_verb) {
    if (ls.empty()) {
      return false;
    }
    for (const auto &l : ls) {
      if (syntaxes[static_cast<size_t>(l.syntax)].inherited < 0) {
        return false;
      }
    }
    for (auto &l : ls) {
      const src_syntax_t &from = syntaxes[static_cast<size_t>(l.syntax)];
      if (l.param_pos == k_by_qualifier) {
        // a qualifier changes the syntax: every parameter so far goes on
        l.param_pos = sy.fresh ? 0 : static_cast<int>(from.all_params.size());
      } else if (l.param_pos < 0) {
        l.param_pos = from.inherited - l.param_pos;
      }
      if (l.param_pos != ls[0].param_pos) {
        fail(l.lineno,
             "sub-syntax " + sy.name +
                 " is reached from parameters of different positions");
      }
    }
    const src_syntax_t &from = syntaxes[static_cast<size_t>(ls[0].syntax)];
    for (int k = 0;
         k < ls[0].param_pos && k < static_cast<int>(from.all_params.size());
         ++k) {
      sy.all_params.push_back(from.all_params[static_cast<size_t>(k)]);
    }
  }
  sy.inherited = static_cast<int>(sy.all_params.size());
  for (const auto &p : sy.params) {
    sy.all_params.push_back(&p);
  }
  return true;
}

void generator_t::check_keywords(const src_entity_t &e) {
  std::set<std::string> seen;
  for (size_t i = 0; i < e.keywords.size(); ++i) {
    const src_entity_t &k = e.keywords[i];
    if (!seen.insert(k.name).second) {
      fail(k.lineno, "duplicate keyword " + k.name + " of " + e.name);
    }
    if (k.min_length > static_cast<int>(k.name.size())) {
      fail(k.lineno, "keyword " + k.name + ": minimum length above its length");
    }
    // Keywords match when the typed value begins the name, the first in
    // order winning: an earlier keyword that begins with this whole
    // name hides it.
    for (size_t j = 0; j < i; ++j) {
      const src_entity_t &p = e.keywords[j];
      if (p.name.compare(0, k.name.size(), k.name) == 0 &&
          static_cast<int>(k.name.size()) >= p.min_length) {
        fail(k.lineno, "keyword " + k.name + " can never be typed: " + p.name +
                           " comes first");
      }
    }
  }
}

void generator_t::check_syntax(const src_syntax_t &s) {
  std::set<std::string> labels;
  for (const auto *p : s.all_params) {
    if (!labels.insert(p->name).second) {
      fail(p->lineno, "duplicate parameter label " + p->name + " in " + s.form);
    }
  }
  if (s.all_params.size() > static_cast<size_t>(k_max_params)) {
    fail(s.lineno, s.form + " has more than 8 parameters");
  }
  std::set<std::string> qnames;
  for (size_t i = 0; i < s.quals.size(); ++i) {
    const auto &q = s.quals[i];
    if (!qnames.insert(q.name).second) {
      fail(q.lineno, "duplicate qualifier " + q.name + " in " + s.form);
    }
    if (q.min_length < 1 || q.min_length > static_cast<int>(q.name.size())) {
      fail(q.lineno,
           "qualifier " + q.name + ": minimum length must be 1 to its length");
    }
    // The whole name must reach this qualifier, not an earlier one.
    for (size_t j = 0; j < i; ++j) {
      int used = 0;
      if (abbrev_matches(q.name, s.quals[j].name, s.quals[j].min_length,
                         used)) {
        fail(q.lineno, "qualifier " + q.name + " can never be typed: " +
                           s.quals[j].name + " comes first");
        break;
      }
    }
    if (q.value_required && !q.value_allowed) {
      fail(q.lineno,
           "qualifier " + q.name + " requires a value it does not take");
    }
    if (!q.keywords.empty() && !q.value_allowed) {
      fail(q.lineno,
           "qualifier " + q.name + " has keywords but takes no value");
    }
    check_keywords(q);
  }
  for (const auto &p : s.params) {
    if (p.rest_of_line && !p.keywords.empty()) {
      fail(p.lineno, "a rest-of-line parameter cannot have keywords");
    }
    if (p.list_allowed && p.rest_of_line) {
      fail(p.lineno, "a rest-of-line parameter cannot be a list");
    }
    if (!p.keywords.empty() && !p.value_allowed) {
      fail(p.lineno,
           "parameter " + p.name + " has keywords but takes no value");
    }
    check_keywords(p);
  }
}

std::string generator_t::form_of(int s, std::set<int> &busy) {
  src_syntax_t &sy = syntaxes[static_cast<size_t>(s)];
  if (!sy.form.empty()) {
    return sy.form;
  }
  if (sy.is_verb) {
    return sy.form = sy.name;
  }
  if (leaders[static_cast<size_t>(s)].empty() || busy.count(s) != 0) {
    return sy.name;
  }
  busy.insert(s);
  const leader_t &l = leaders[static_cast<size_t>(s)][0];
  std::string lead = form_of(l.syntax, busy);
  busy.erase(s);
  return sy.form = lead + (l.by_qualifier ? " /" : " ") + l.via;
}

void generator_t::check_and_resolve() {
  int verbs = 0;
  std::map<std::string, int> verb_line;
  for (size_t i = 0; i < syntaxes.size(); ++i) {
    src_syntax_t &s = syntaxes[i];
    s.index = static_cast<int>(i);
    if (s.is_verb) {
      ++verbs;
      if (verb_line.count(s.name) != 0) {
        fail(s.lineno, "duplicate verb " + s.name);
      }
      verb_line[s.name] = s.lineno;
      if (s.min_length < 1 || s.min_length > static_cast<int>(s.name.size())) {
        fail(s.lineno,
             "verb " + s.name + ": minimum length must be 1 to its length");
      }
    } else {
      if (sub_index.count(s.name) != 0) {
        fail(s.lineno, "duplicate sub-syntax " + s.name);
      }
      sub_index[s.name] = static_cast<int>(i);
    }
  }
  if (expected_verbs >= 0 && verbs != expected_verbs) {
    fail(expected_verbs_line, "there are " + std::to_string(verbs) +
                                  " verbs, not " +
                                  std::to_string(expected_verbs));
  }
  // Every verb must be reached by its whole name, tried in table order.
  for (size_t i = 0; i < syntaxes.size(); ++i) {
    const src_syntax_t &s = syntaxes[i];
    if (!s.is_verb) {
      continue;
    }
    for (size_t j = 0; j < i; ++j) {
      int used = 0;
      if (abbrev_matches(s.name, syntaxes[j].name, syntaxes[j].min_length,
                         used)) {
        fail(s.lineno, "verb " + s.name + " can never be typed: " +
                           syntaxes[j].name + " comes first");
        break;
      }
    }
  }
  // Who leads to each sub-syntax.
  leaders.assign(syntaxes.size(), {});
  auto link = [&](const std::string &id, int lineno, int from, int pos,
                  const std::string &via) {
    if (id.empty()) {
      return;
    }
    auto it = sub_index.find(id);
    if (it == sub_index.end()) {
      fail(lineno, "unknown sub-syntax '" + id + "'");
      return;
    }
    leaders[static_cast<size_t>(it->second)].push_back(
        {from, pos, via, lineno, pos == k_by_qualifier});
  };
  for (size_t i = 0; i < syntaxes.size(); ++i) {
    const src_syntax_t &s = syntaxes[i];
    // positions counted over the whole parameter list: the sub's own
    // parameters follow the inherited ones, resolved below; record the
    // own position now and shift it once inheritance is known.
    for (size_t p = 0; p < s.params.size(); ++p) {
      link(s.params[p].change, s.params[p].lineno, static_cast<int>(i),
           -static_cast<int>(p) - 1, s.params[p].name);
      for (const auto &k : s.params[p].keywords) {
        link(k.change, k.lineno, static_cast<int>(i), -static_cast<int>(p) - 1,
             k.name);
      }
    }
    for (const auto &q : s.quals) {
      link(q.change, q.lineno, static_cast<int>(i), k_by_qualifier, q.name);
      for (const auto &k : q.keywords) {
        link(k.change, k.lineno, static_cast<int>(i), k_by_qualifier,
             q.name + "=" + k.name);
      }
    }
  }
  // Resolve in waves: verbs first, then what each resolved syntax leads to.
  for (bool progress = true; progress;) {
    progress = false;
    for (size_t s = 0; s < syntaxes.size(); ++s) {
      std::set<int> busy;
      if (syntaxes[s].inherited < 0 &&
          resolve_params(static_cast<int>(s), busy)) {
        progress = true;
      }
    }
  }
  for (size_t s = 0; s < syntaxes.size(); ++s) {
    src_syntax_t &sy = syntaxes[s];
    if (sy.inherited < 0) {
      fail(sy.lineno,
           leaders[s].empty()
               ? "sub-syntax " + sy.name + " is never reached"
               : "sub-syntax " + sy.name + " is reached only through a loop");
      sy.inherited = 0;
      for (const auto &p : sy.params) {
        sy.all_params.push_back(&p);
      }
    }
  }
  for (size_t s = 0; s < syntaxes.size(); ++s) {
    std::set<int> busy;
    syntaxes[s].form = form_of(static_cast<int>(s), busy);
  }
  // A syntax without a routine must lead on, or its commands do nothing.
  for (const auto &s : syntaxes) {
    check_syntax(s);
    if (s.routine.empty()) {
      bool leads = false;
      for (const auto &p : s.all_params) {
        leads = leads || !p->change.empty();
        for (const auto &k : p->keywords) {
          leads = leads || !k.change.empty();
        }
      }
      for (const auto &q : s.quals) {
        leads = leads || !q.change.empty();
        for (const auto &k : q.keywords) {
          leads = leads || !k.change.empty();
        }
      }
      if (!leads) {
        fail(s.lineno,
             s.form + " has no routine and leads to no syntax that has one");
      }
    }
  }
  // A routine is marked not built everywhere or nowhere.
  std::map<std::string, bool> notyet;
  for (const auto &s : syntaxes) {
    if (s.routine.empty()) {
      continue;
    }
    auto it = notyet.find(s.routine);
    if (it == notyet.end()) {
      notyet[s.routine] = s.not_yet;
    } else if (it->second != s.not_yet) {
      fail(s.lineno, "routine " + s.routine +
                         " is marked notyet in one syntax and not in another");
    }
  }
}

bool generator_t::write(const std::string &path) {
  // Entities: per syntax its parameters (inherited ones copied), its
  // qualifiers, then the keywords of its own parameters and qualifiers.
  struct out_entity_t {
    const src_entity_t *e;
    std::string name;
    int first_kw;
    int syntax_change;
  };
  std::vector<out_entity_t> ents;
  std::vector<dis_ins_t> dis;
  int dis_words = 0;
  auto change_of = [&](const src_entity_t &e) {
    return e.change.empty() ? -1 : sub_index[e.change];
  };
  // keyword blocks of a parameter are shared by its copies: place each
  // own entity's block first, then point the copies at it.
  std::map<const src_entity_t *, int> kw_block;
  for (auto &s : syntaxes) {
    s.first_param = static_cast<int>(ents.size());
    int k = 1;
    for (const auto *p : s.all_params) {
      ents.push_back({p, "P" + std::to_string(k++), -2, change_of(*p)});
    }
    s.first_qual = static_cast<int>(ents.size());
    for (const auto &q : s.quals) {
      ents.push_back({&q, q.name, -2, change_of(q)});
    }
    auto place_kw = [&](const src_entity_t &e) {
      if (e.keywords.empty()) {
        return;
      }
      kw_block[&e] = static_cast<int>(ents.size());
      for (const auto &kw : e.keywords) {
        ents.push_back({&kw, kw.name, -1, change_of(kw)});
      }
    };
    for (const auto &p : s.params) {
      place_kw(p);
    }
    for (const auto &q : s.quals) {
      place_kw(q);
    }
  }
  for (auto &oe : ents) {
    if (oe.first_kw != -2) {
      continue;
    }
    if (oe.e->rest_of_line) {
      oe.first_kw = k_rest_of_line;
    } else if (!oe.e->keywords.empty()) {
      oe.first_kw = kw_block[oe.e];
    } else {
      oe.first_kw = k_free_value;
    }
  }
  // DISALLOW programs, checked against the names of each syntax.
  for (auto &s : syntaxes) {
    if (s.disallow.empty()) {
      continue;
    }
    std::set<std::string> known;
    int k = 1;
    for (const auto *p : s.all_params) {
      known.insert("P" + std::to_string(k++));
      known.insert(p->name);
    }
    for (const auto &q : s.quals) {
      known.insert(q.name);
    }
    s.disallow_start = static_cast<int>(dis.size());
    bool first = true;
    for (const auto &[lineno, text] : s.disallow) {
      dis_parser_t dp;
      dp.lineno = lineno;
      tokenize(text, lineno, dp.tk);
      if (dp.tk.empty()) {
        fail(lineno, "empty DISALLOW rule");
        continue;
      }
      dp.expr();
      if (!dp.bad && dp.pos != dp.tk.size()) {
        fail(lineno, "DISALLOW rule: unexpected '" + dp.tk[dp.pos].text + "'");
        dp.bad = true;
      }
      for (const auto &n : dp.names) {
        if (known.count(n) == 0) {
          fail(lineno,
               "DISALLOW names " + n + ", which is no entity of " + s.form);
        }
      }
      if (dp.bad) {
        continue;
      }
      dis.insert(dis.end(), dp.out.begin(), dp.out.end());
      // several rules of one syntax: the command is illegal when any holds
      if (!first) {
        dis.push_back({2, 0, ""});
      }
      first = false;
    }
    dis.push_back({6, 0, ""});
  }
  for (const auto &d : dis) {
    dis_words += (d.code == 0 || d.code == 5) ? 2 : 1;
  }
  if (g_errors != 0) {
    return false;
  }

  std::ostringstream o;
  o << "// Generated by tools/cif_gentab from cif/commands.def: do not edit.\n"
       "#include \"cif/cdu.h\"\n#include \"cif/cif_tables.h\"\n\n#include "
       "<cstring>\n#include <strings.h>\n\n";
  std::set<std::string> routines;
  std::vector<std::pair<std::string, std::string>> notyet; // routine, form
  std::map<int, std::string> entry; // what the syntax record points at
  std::ostringstream thunks;
  for (const auto &s : syntaxes) {
    if (s.routine.empty()) {
      continue;
    }
    entry[s.index] = s.routine;
    if (routines.insert(s.routine).second) {
      o << "zeb_status_t " << s.routine << "(void);\n";
      if (s.not_yet) {
        notyet.push_back({s.routine, s.form});
      }
    } else if (s.not_yet) {
      // a routine shared by several forms, not built: each form says
      // its own name until the routine exists
      entry[s.index] = "cif__notyet_" + std::to_string(s.index);
      thunks << "static zeb_status_t " << entry[s.index]
             << "(void) { return cif_verb_not_available(" << c_string(s.form)
             << "); }\n";
    }
  }
  o << "\n" << thunks.str();
  o << "\nnamespace {\n\nconstexpr cdu_syntax_t k_syntaxes[] = {\n";
  for (const auto &s : syntaxes) {
    o << "    {" << c_string(s.is_verb ? s.name : "") << ", "
      << (s.is_verb ? s.min_length : 0) << ", "
      << (s.routine.empty() ? "nullptr" : entry[s.index]) << ", "
      << s.disallow_start << ", " << s.all_params.size() << ", "
      << s.first_param << ", " << s.quals.size() << ", " << s.first_qual
      << "}, // " << s.index << " " << s.form << "\n";
  }
  o << "    {nullptr, 0, nullptr, -1, 0, 0, 0, 0},\n};\n\nconstexpr "
       "cdu_entity_t k_entities[] = {\n";
  for (size_t i = 0; i < ents.size(); ++i) {
    const auto &oe = ents[i];
    const src_entity_t &e = *oe.e;
    bool kw = oe.first_kw == -1 && !e.is_param && e.keywords.empty() &&
              e.min_length >= 0 && oe.name == e.name && !e.value_allowed;
    (void)kw;
    bool value = e.value_allowed;
    std::string label = e.is_param ? e.name : oe.name;
    o << "    {" << c_string(oe.name) << ", " << (e.is_param ? 0 : e.min_length)
      << ", " << (e.default_present ? 1 : 0) << ", " << (e.negatable ? 1 : 0)
      << ", " << c_string(label) << ", " << oe.syntax_change << ", "
      << (value ? 1 : 0) << ", " << c_opt_string(value, e.default_text) << ", "
      << (e.list_allowed ? 1 : 0) << ", " << (e.value_required ? 1 : 0) << ", "
      << oe.first_kw << ", " << e.keywords.size() << ", "
      << c_opt_string(e.has_prompt, e.prompt) << ", " << e.placement << "}, // "
      << i << "\n";
  }
  o << "};\n\nconstexpr cdu_disallow_t k_disallow[] = {\n";
  for (const auto &d : dis) {
    o << "    {" << d.code << ", " << d.count << ", "
      << (d.code == 0 ? c_string(d.name) : "nullptr") << "},\n";
  }
  if (dis.empty()) {
    o << "    {6, 0, nullptr},\n";
  }
  o << "};\n\nconstexpr cdu_table_set_t k_set = {" << syntaxes.size()
    << ", k_syntaxes, " << ents.size() << ", k_entities, " << dis.size()
    << ", k_disallow};\n\n";
  // secret entities: qualifiers whose values must not be kept or shown
  o << "constexpr int32_t k_secret[] = {";
  int secrets = 0;
  for (size_t i = 0; i < ents.size(); ++i) {
    if (ents[i].e->secret) {
      o << i << ", ";
      ++secrets;
    }
  }
  o << "-1};\n\n} // namespace\n\n";
  o << "const cdu_table_set_t *cif_command_tables(void) { return &k_set; }\n\n";
  o << "int32_t cif_table_disallow_words(void) { return " << dis_words
    << "; }\n\n";
  o << "int cif_is_secret_entity(int32_t index)\n{\n"
       "    for (const int32_t *p = k_secret; *p >= 0; ++p) {\n"
       "        if (*p == index) {\n            return 1;\n        }\n    }\n  "
       "  return 0;\n}\n\n";
  o << "int cif_is_secret_qualifier(const char *name)\n{\n"
       "    if (name == nullptr) {\n        return 0;\n    }\n"
       "    size_t len = std::strlen(name);\n"
       "    for (const int32_t *p = k_secret; *p >= 0; ++p) {\n"
       "        const cdu_entity_t &e = k_entities[*p];\n"
       "        if (len >= static_cast<size_t>(e.min_length) && len <= "
       "std::strlen(e.name) &&\n"
       "            strncasecmp(name, e.name, len) == 0) {\n            return "
       "1;\n        }\n    }\n"
       "    return 0;\n}\n\n";
  o << "// Routines whose worker is not built: each says so and fails.\n";
  for (const auto &[r, form] : notyet) {
    o << "zeb_status_t " << r << "(void) { return cif_verb_not_available("
      << c_string(form) << "); }\n";
  }
  std::ofstream out(path + ".tmp");
  out << o.str();
  out.close();
  if (!out || std::rename((path + ".tmp").c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot write\n", path.c_str());
    return false;
  }
  std::fprintf(stderr,
               "cif_gentab: %zu syntaxes, %zu entities, %zu DISALLOW "
               "instructions (%d words), %d secret\n",
               syntaxes.size(), ents.size(), dis.size(), dis_words, secrets);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cif_gentab <commands.def> <output.cpp>\n");
    return 2;
  }
  g_file = argv[1];
  generator_t g;
  if (!g.read(argv[1])) {
    return 1;
  }
  if (g_errors == 0) {
    g.check_and_resolve();
  }
  if (g_errors != 0 || !g.write(argv[2])) {
    return 1;
  }
  return 0;
}
