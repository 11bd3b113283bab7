/*
 * Turns the text of one expression into a tree of Node objects by recursive descent. The text is
 * split into tokens first; the Parser then moves one shared index through them, and a grammar
 * level calls the next tighter one before it looks for its own operators. Nodes are built
 * bottom-up through make and add, which also track tree depth, while Nest counts open recursion
 * levels. The order of a node's parts is a contract with Program::emit, which reads operands by
 * position. A syntax error leaves through an exception, so no partial tree is returned.
 */
#include "expr/parser.hpp"

#include <algorithm>
#include <initializer_list>

#include "expr/errors.hpp"
#include "expr/lexer.hpp"

namespace expr {

// The EXPR_NODE_KINDS list expands to one case per kind, so NodeKind::BitOr gives "BitOr" and a
// kind added to the list gets its name here with no further edit.
const char* kind_name(NodeKind kind) {
  switch (kind) {
#define EXPR_NODE_NAME(name) \
  case NodeKind::name:       \
    return #name;
    EXPR_NODE_KINDS(EXPR_NODE_NAME)
#undef EXPR_NODE_NAME
  }
  return "?";
}

namespace {

// Keywords arrive as Name tokens, so this table is what keeps them from being used as identifiers.
// True, False and None are in it too, which is why atom tests for them before it refuses keywords.
constexpr std::string_view kKeywords[] = {"False",  "None",   "True",    "and",      "as",       "assert", "async",
                                          "await",  "break",  "class",   "continue", "def",      "del",    "elif",
                                          "else",   "except", "finally", "for",      "from",     "global", "if",
                                          "import", "in",     "is",      "lambda",   "nonlocal", "not",    "or",
                                          "pass",   "raise",  "return",  "try",      "while",    "with",   "yield"};

bool is_keyword(const std::string& s) {
  return std::find(std::begin(kKeywords), std::end(kKeywords), s) != std::end(kKeywords);
}

// Owns the tokens but only refers to the file name, so that string must outlive the parser. The
// token list must end in an End token: cur() indexes without a check, and parsing stops at End
// rather than at the size.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const std::string& filename) : t_(std::move(tokens)), filename_(filename) {}

  // Only newlines may follow the expression: `1 2` parses 1, then finds a Number where End must be
  // and fails.
  NodePtr parse_eval() {
    if (at(TokenType::Newline) || at(TokenType::End)) fail("invalid syntax");
    NodePtr body = expressions();
    while (at(TokenType::Newline)) ++i_;
    if (!at(TokenType::End)) fail("invalid syntax");
    return make(NodeKind::Expression, std::move(body));
  }

 private:
  // ---- helpers ----------------------------------------------------------------------------

  const Token& cur() const { return t_[i_]; }
  bool at(TokenType type) const { return cur().type == type; }
  bool at_op(std::string_view op) const { return cur().type == TokenType::Op && cur().text == op; }
  bool at_word(std::string_view w) const { return cur().type == TokenType::Name && cur().text == w; }
  // Looks ahead without moving. The index is clamped to the last token, so a lookahead near the
  // end tests End and answers false instead of reading past the list.
  bool peek_op(std::size_t ahead, std::string_view op) const {
    std::size_t k = std::min(i_ + ahead, t_.size() - 1);
    return t_[k].type == TokenType::Op && t_[k].text == op;
  }
  // Consumes the token only on a match, so callers can try alternatives in turn without stepping
  // back.
  bool accept_op(std::string_view op) {
    if (!at_op(op)) return false;
    ++i_;
    return true;
  }
  bool accept_word(std::string_view w) {
    if (!at_word(w)) return false;
    ++i_;
    return true;
  }
  void expect_op(std::string_view op) {
    if (!accept_op(op)) fail("invalid syntax");
  }
  bool at_plain_name() const { return at(TokenType::Name) && !is_keyword(cur().text); }

  [[noreturn]] void fail(const std::string& message) const { syntax_error(message, filename_, cur().line); }

  // Lifts the parent's depth to at least one above the child's. This happens only at the moment of
  // attaching, so a child must be complete by then. The limit matters for chains such as
  // `1+1+1+...`, which are built in a loop and deepen the tree without nesting the parser.
  void add(Node& n, NodePtr part) {
    // A null part stands for something left out, such as a slice bound or the key of a `**` entry,
    // and leaves no placeholder.
    if (!part) return;
    n.depth = std::max(n.depth, part->depth + 1);
    if (n.depth > kMaxTreeDepth) {
      syntax_error("expression is too deeply nested", filename_, cur().line, "RecursionError");
    }
    n.parts.push_back(std::move(part));
  }

  // Parts are attached left to right, so the argument order fixes the positions at which emit
  // later reads them.
  template <class... Parts>
  NodePtr make(NodeKind kind, Parts&&... parts) {
    auto n = std::make_unique<Node>(kind);
    n->line = cur().line;
    n->column = cur().column;
    (add(*n, std::forward<Parts>(parts)), ...);
    return n;
  }
  // Operators and the Load or Store context are childless nodes placed among the parts.
  NodePtr marker(NodeKind kind) { return make(kind); }

  NodePtr name_node(const std::string& id, NodeKind ctx) {
    NodePtr n = make(NodeKind::Name, marker(ctx));
    n->name = id;
    return n;
  }

  // Counts bracket and prefix-operator nesting so recursion stays bounded.
  struct Nest {
    // The outermost expression takes a level too, so with a limit of 200 a number inside 199
    // parentheses parses and one inside 200 is refused.
    explicit Nest(Parser& p) : p_(p) {
      if (++p_.nesting_ > kMaxNesting) {
        syntax_error("too many nested parentheses", p_.filename_, p_.cur().line, "RecursionError");
      }
    }
    ~Nest() { --p_.nesting_; }
    Parser& p_;
  };

  // ---- expressions, loosest first -----------------------------------------------------------

  bool at_expression_end() const {
    return at(TokenType::Newline) || at(TokenType::End) || at_op(")") || at_op("]") || at_op("}");
  }

  // expression (',' expression)* [','] -- a bare tuple at the top.
  NodePtr expressions() {
    // Without a comma the expression comes back as it is. `1,` gives a Tuple of one element,
    // because the loop ends when a closing token follows the comma.
    NodePtr first = expression();
    if (!at_op(",")) return first;
    NodePtr tuple = make(NodeKind::Tuple, std::move(first));
    while (accept_op(",")) {
      if (at_expression_end()) break;
      add(*tuple, expression());
    }
    add(*tuple, marker(NodeKind::Load));
    return tuple;
  }

  // The conditional is written body first but stored as test, body, orelse, the order emit and
  // exec use. The last branch recurses, so `a if p else b if q else c` groups as `a if p else (b
  // if q else c)`.
  NodePtr expression() {
    Nest nest(*this);
    if (at_word("lambda")) return lambda();
    NodePtr body = disjunction();
    if (!accept_word("if")) return body;
    NodePtr test = disjunction();
    if (!accept_word("else")) fail("expected 'else' after 'if' expression");
    NodePtr orelse = expression();
    return make(NodeKind::IfExp, std::move(test), std::move(body), std::move(orelse));
  }

  // Keeps a run of the same word in one flat node: `a or b or c` becomes a BoolOp with the parts
  // Or, a, b, c. Without the word the single operand passes through unwrapped.
  NodePtr bool_chain(NodeKind op, const char* word, NodePtr (Parser::*next)()) {
    NodePtr first = (this->*next)();
    if (!at_word(word)) return first;
    NodePtr n = make(NodeKind::BoolOp, marker(op), std::move(first));
    while (accept_word(word)) add(*n, (this->*next)());
    return n;
  }
  NodePtr disjunction() { return bool_chain(NodeKind::Or, "or", &Parser::conjunction); }
  NodePtr conjunction() { return bool_chain(NodeKind::And, "and", &Parser::inversion); }

  // `not` binds looser than comparisons, so `not a == b` negates the whole comparison. It recurses
  // without passing through expression(), hence its own Nest.
  NodePtr inversion() {
    if (!at_word("not")) return comparison();
    Nest nest(*this);
    ++i_;
    return make(NodeKind::UnaryOp, marker(NodeKind::Not), inversion());
  }

  // Consumes one comparison operator and sets op, or returns false with op untouched and nothing
  // consumed.
  bool compare_operator(NodeKind& op) {
    static const std::pair<std::string_view, NodeKind> kOps[] = {{"==", NodeKind::Eq}, {"!=", NodeKind::NotEq},
                                                                 {"<", NodeKind::Lt},  {"<=", NodeKind::LtE},
                                                                 {">", NodeKind::Gt},  {">=", NodeKind::GtE}};
    for (const auto& [text, kind] : kOps) {
      if (accept_op(text)) {
        op = kind;
        return true;
      }
    }
    if (accept_word("in")) {
      op = NodeKind::In;
      return true;
    }
    // `not` counts here only when `in` follows directly. Reading the next token stays in range
    // because the current one is a Name and so cannot be the closing End.
    if (at_word("not") && t_[i_ + 1].type == TokenType::Name && t_[i_ + 1].text == "in") {
      i_ += 2;
      op = NodeKind::NotIn;
      return true;
    }
    if (accept_word("is")) {
      // `is not` is taken as one operator, so `a is not b` compares a with b instead of negating b
      // first.
      op = accept_word("not") ? NodeKind::IsNot : NodeKind::Is;
      return true;
    }
    return false;
  }

  // A chain stays one node with the left operand, then the operators, then the other operands: `a
  // < b <= c` gives a, Lt, LtE, b, c. emit derives the operator count from that layout, so the
  // groups must not be interleaved.
  NodePtr comparison() {
    NodePtr left = bitwise_or();
    std::vector<NodeKind> ops;
    std::vector<NodePtr> operands;
    NodeKind op;
    while (compare_operator(op)) {
      ops.push_back(op);
      operands.push_back(bitwise_or());
    }
    if (ops.empty()) return left;
    NodePtr n = make(NodeKind::Compare, std::move(left));
    for (NodeKind k : ops) add(*n, marker(k));
    for (auto& operand : operands) add(*n, std::move(operand));
    return n;
  }

  // Parses the operators of one precedence level, with `next` as the tighter level. A round wraps
  // the tree so far as the left operand, which makes the level left-associative: `8 - 3 - 2`
  // becomes `(8 - 3) - 2`.
  NodePtr binary_chain(std::initializer_list<std::pair<std::string_view, NodeKind>> ops, NodePtr (Parser::*next)()) {
    NodePtr left = (this->*next)();
    while (true) {
      const std::pair<std::string_view, NodeKind>* found = nullptr;
      for (const auto& entry : ops) {
        // No break is needed: the texts of one level differ, so at most one matches the token.
        if (at_op(entry.first)) found = &entry;
      }
      if (!found) return left;
      ++i_;
      NodePtr op = marker(found->second);
      NodePtr right = (this->*next)();
      left = make(NodeKind::BinOp, std::move(left), std::move(op), std::move(right));
    }
  }
  NodePtr bitwise_or() { return binary_chain({{"|", NodeKind::BitOr}}, &Parser::bitwise_xor); }
  NodePtr bitwise_xor() { return binary_chain({{"^", NodeKind::BitXor}}, &Parser::bitwise_and); }
  NodePtr bitwise_and() { return binary_chain({{"&", NodeKind::BitAnd}}, &Parser::shift); }
  NodePtr shift() { return binary_chain({{"<<", NodeKind::LShift}, {">>", NodeKind::RShift}}, &Parser::sum); }
  NodePtr sum() { return binary_chain({{"+", NodeKind::Add}, {"-", NodeKind::Sub}}, &Parser::term); }
  NodePtr term() {
    return binary_chain({{"*", NodeKind::Mult},
                         {"/", NodeKind::Div},
                         {"//", NodeKind::FloorDiv},
                         {"%", NodeKind::Mod},
                         {"@", NodeKind::MatMult}},
                        &Parser::factor);
  }

  // A prefix sign applies to a whole power, so `-2 ** 2` is `-(2 ** 2)`. Stacked signs such as
  // `--x` recurse here and take one nesting level apiece.
  NodePtr factor() {
    NodeKind op;
    if (at_op("-")) {
      op = NodeKind::USub;
    } else if (at_op("+")) {
      op = NodeKind::UAdd;
    } else if (at_op("~")) {
      op = NodeKind::Invert;
    } else {
      return power();
    }
    Nest nest(*this);
    ++i_;
    NodePtr operator_node = marker(op);
    return make(NodeKind::UnaryOp, std::move(operator_node), factor());
  }

  // The right side goes back to factor(), which allows a sign there, as in `2 ** -1`, and makes
  // the operator right-associative: `2 ** 3 ** 2` is `2 ** (3 ** 2)`.
  NodePtr power() {
    NodePtr base = await_primary();
    if (!accept_op("**")) return base;
    Nest nest(*this);
    NodePtr op = marker(NodeKind::Pow);
    return make(NodeKind::BinOp, std::move(base), std::move(op), factor());
  }

  NodePtr await_primary() {
    if (!accept_word("await")) return primary();
    return make(NodeKind::Await, primary());
  }

  // Wraps the value so far once per trailing attribute, call or subscript, so `a.b(c)[d]` is a
  // Subscript of a Call of an Attribute.
  NodePtr primary() {
    NodePtr value = atom();
    while (true) {
      if (accept_op(".")) {
        if (!at_plain_name()) fail("invalid syntax");
        std::string attr = cur().text;
        ++i_;
        value = make(NodeKind::Attribute, std::move(value), marker(NodeKind::Load));
        value->name = attr;
      } else if (at_op("(")) {
        value = call(std::move(value));
      } else if (accept_op("[")) {
        NodePtr index = slices();
        expect_op("]");
        value = make(NodeKind::Subscript, std::move(value), std::move(index), marker(NodeKind::Load));
      } else {
        return value;
      }
    }
  }

  // ---- atoms ------------------------------------------------------------------------------

  NodePtr constant(Value v) {
    NodePtr n = make(NodeKind::Constant);
    n->constant = std::move(v);
    return n;
  }

  NodePtr atom() {
    const Token& tok = cur();
    switch (tok.type) {
      case TokenType::Number: {
        Value v = tok.value;
        ++i_;
        return constant(std::move(v));
      }
      case TokenType::String:
      case TokenType::FString:
        return strings();
      case TokenType::Name: {
        std::string word = tok.text;
        if (word == "True" || word == "False" || word == "None") {
          ++i_;
          return constant(word == "None" ? Value::none() : Value::boolean(word == "True"));
        }
        // A keyword found here cannot start an operand. That includes `1 + lambda: 0`, since
        // lambda is taken only in expression().
        if (is_keyword(word)) fail("invalid syntax");
        ++i_;
        return name_node(word, NodeKind::Load);
      }
      case TokenType::Op:
        if (tok.text == "(") return parenthesised();
        if (tok.text == "[") return list_display();
        if (tok.text == "{") return brace_display();
        if (tok.text == "...") fail("the ellipsis literal is not supported");
        fail("invalid syntax");
      default:
        fail("invalid syntax");
    }
  }

  // Adjacent literals join into one; a formatted one makes the whole a formatted literal.
  NodePtr strings() {
    std::string joined;
    bool formatted = false;
    while (at(TokenType::String) || at(TokenType::FString)) {
      formatted = formatted || at(TokenType::FString);
      joined += cur().value.as_text();
      ++i_;
    }
    // The formatted form keeps neither the joined text nor any parts; the node only names the
    // construct, and emit refuses it.
    if (formatted) return make(NodeKind::JoinedStr);
    return constant(Value::text(std::move(joined)));
  }

  // Plain brackets leave no node: `(x)` returns x itself, while `()` and `(x,)` give Tuples. The
  // first item is read before the form is known, because the token after it decides.
  NodePtr parenthesised() {
    expect_op("(");
    if (accept_op(")")) return make(NodeKind::Tuple, marker(NodeKind::Load));
    if (at_word("yield")) {
      NodePtr y = yield_expression();
      expect_op(")");
      return y;
    }
    NodePtr first = star_named_expression();
    if (at_word("for") || at_word("async")) {
      if (first->kind == NodeKind::Starred) fail("iterable unpacking cannot be used in comprehension");
      NodePtr gen = make(NodeKind::GeneratorExp, std::move(first));
      comprehension_clauses(*gen);
      expect_op(")");
      return gen;
    }
    if (!at_op(",")) {
      if (first->kind == NodeKind::Starred) fail("cannot use starred expression here");
      expect_op(")");
      return first;
    }
    NodePtr tuple = make(NodeKind::Tuple, std::move(first));
    while (accept_op(",")) {
      if (at_op(")")) break;
      add(*tuple, star_named_expression());
    }
    expect_op(")");
    add(*tuple, marker(NodeKind::Load));
    return tuple;
  }

  // Tried only right after an opening parenthesis; elsewhere `yield` reaches atom as a keyword and
  // fails.
  NodePtr yield_expression() {
    expect_word("yield");
    if (accept_word("from")) return make(NodeKind::YieldFrom, expression());
    if (at_expression_end()) return make(NodeKind::Yield);
    return make(NodeKind::Yield, expressions());
  }
  void expect_word(std::string_view w) {
    if (!accept_word(w)) fail("invalid syntax");
  }

  NodePtr list_display() {
    expect_op("[");
    if (accept_op("]")) return make(NodeKind::List, marker(NodeKind::Load));
    NodePtr first = star_named_expression();
    if (at_word("for") || at_word("async")) {
      if (first->kind == NodeKind::Starred) fail("iterable unpacking cannot be used in comprehension");
      NodePtr comp = make(NodeKind::ListComp, std::move(first));
      comprehension_clauses(*comp);
      expect_op("]");
      return comp;
    }
    NodePtr list = make(NodeKind::List, std::move(first));
    while (accept_op(",")) {
      if (at_op("]")) break;
      add(*list, star_named_expression());
    }
    expect_op("]");
    add(*list, marker(NodeKind::Load));
    return list;
  }

  // The first entry settles the kind: a leading `**` or a ':' after the first item means a dict,
  // otherwise a set. Later entries must keep to that form, so `{1: 2, 3}` fails at the missing
  // ':'.
  NodePtr brace_display() {
    expect_op("{");
    if (accept_op("}")) return make(NodeKind::Dict);
    bool dict = false;
    NodePtr first_key;
    NodePtr first_value;
    if (accept_op("**")) {
      dict = true;
      first_value = bitwise_or();
    } else {
      first_key = star_named_expression();
      if (accept_op(":")) {
        if (first_key->kind == NodeKind::Starred) fail("cannot use a starred expression in a dictionary value");
        dict = true;
        first_value = expression();
      }
    }
    if (!dict) {
      if (at_word("for") || at_word("async")) {
        NodePtr comp = make(NodeKind::SetComp, std::move(first_key));
        comprehension_clauses(*comp);
        expect_op("}");
        return comp;
      }
      NodePtr set = make(NodeKind::Set, std::move(first_key));
      while (accept_op(",")) {
        if (at_op("}")) break;
        add(*set, star_named_expression());
      }
      expect_op("}");
      return set;
    }
    // first_key is null after a leading `**`, so `{**a for ...}` is not taken as a comprehension
    // and fails at the closing brace.
    if (first_key && (at_word("for") || at_word("async"))) {
      NodePtr comp = make(NodeKind::DictComp, std::move(first_key), std::move(first_value));
      comprehension_clauses(*comp);
      expect_op("}");
      return comp;
    }
    // Gathered apart because the node stores keys first, then values: `{1: a, 2: b}` has the parts
    // 1, 2, a, b. The null key of a `**` entry is dropped by add, so `{1: a, **b}` has 1, a, b.
    std::vector<NodePtr> keys;
    std::vector<NodePtr> values;
    keys.push_back(std::move(first_key));
    values.push_back(std::move(first_value));
    while (accept_op(",")) {
      if (at_op("}")) break;
      if (accept_op("**")) {
        keys.push_back(nullptr);
        values.push_back(bitwise_or());
      } else {
        keys.push_back(expression());
        expect_op(":");
        values.push_back(expression());
      }
    }
    expect_op("}");
    NodePtr n = make(NodeKind::Dict);
    for (auto& k : keys) add(*n, std::move(k));
    for (auto& v : values) add(*n, std::move(v));
    return n;
  }

  // ('async'? 'for' targets 'in' disjunction ('if' disjunction)*)+
  void comprehension_clauses(Node& owner) {
    while (at_word("for") || at_word("async")) {
      accept_word("async");
      expect_word("for");
      NodePtr target = targets();
      expect_word("in");
      // Read with disjunction() because expression() would take a following `if` as a conditional
      // and demand `else`; in `for x in a if b` the `if` must remain a filter.
      NodePtr iter = disjunction();
      NodePtr clause = make(NodeKind::comprehension, std::move(target), std::move(iter));
      while (accept_word("if")) add(*clause, disjunction());
      // Attached only once its filters are in, so that the owner's depth counts them.
      add(owner, std::move(clause));
    }
  }

  // Loop targets have their own grammar because the expression parser would swallow the `in` and
  // read `x in y` as a comparison.
  NodePtr target() {
    if (accept_op("*")) return make(NodeKind::Starred, target(), marker(NodeKind::Store));
    if (at_op("(") || at_op("[")) {
      bool paren = at_op("(");
      ++i_;
      NodePtr inner = make(paren ? NodeKind::Tuple : NodeKind::List);
      while (!at_op(paren ? ")" : "]")) {
        add(*inner, target());
        if (!accept_op(",")) break;
      }
      expect_op(paren ? ")" : "]");
      add(*inner, marker(NodeKind::Store));
      return inner;
    }
    if (!at_plain_name()) fail("invalid syntax");
    std::string id = cur().text;
    ++i_;
    return name_node(id, NodeKind::Store);
  }

  NodePtr targets() {
    NodePtr first = target();
    if (!at_op(",")) return first;
    NodePtr tuple = make(NodeKind::Tuple, std::move(first));
    while (accept_op(",")) {
      // Allows the trailing comma in `for x, in y`, which gives a Tuple with one target.
      if (at_word("in")) break;
      add(*tuple, target());
    }
    add(*tuple, marker(NodeKind::Store));
    return tuple;
  }

  // The operand after `*` is read with bitwise_or(), so a comparison or conditional there needs
  // parentheses.
  NodePtr star_named_expression() {
    if (accept_op("*")) return make(NodeKind::Starred, bitwise_or(), marker(NodeKind::Load));
    return named_expression();
  }

  // Both tokens of `name :=` are checked before anything is consumed, as a lone name must still
  // parse as an ordinary expression. A ':=' left over afterwards means the left side was no plain
  // name, as in `a.b := 1`.
  NodePtr named_expression() {
    if (at_plain_name() && peek_op(1, ":=")) {
      std::string id = cur().text;
      i_ += 2;
      NodePtr target = name_node(id, NodeKind::Store);
      return make(NodeKind::NamedExpr, std::move(target), expression());
    }
    NodePtr e = expression();
    if (at_op(":=")) fail("cannot use assignment expressions with this target");
    return e;
  }

  // ---- calls, subscripts, lambdas -----------------------------------------------------------

  NodePtr call(NodePtr func) {
    expect_op("(");
    // Collected apart and stored after the callee, positional ones first, so `f(k=1, *a)` has the
    // parts f, *a, k.
    std::vector<NodePtr> args;
    std::vector<NodePtr> keywords;
    bool seen_keyword = false;
    bool seen_double_star = false;
    while (!at_op(")")) {
      if (accept_op("**")) {
        // A `**` argument is a keyword node whose name is left unset, which sets it apart from
        // `k=v`.
        NodePtr kw = make(NodeKind::keyword, expression());
        keywords.push_back(std::move(kw));
        seen_double_star = true;
      } else if (accept_op("*")) {
        if (seen_double_star) fail("iterable argument unpacking follows keyword argument unpacking");
        args.push_back(make(NodeKind::Starred, expression(), marker(NodeKind::Load)));
      } else if (at_plain_name() && peek_op(1, "=")) {
        std::string id = cur().text;
        i_ += 2;
        NodePtr kw = make(NodeKind::keyword, expression());
        kw->name = id;
        keywords.push_back(std::move(kw));
        seen_keyword = true;
      } else {
        NodePtr arg = named_expression();
        if (at_op("=")) fail("expression cannot contain assignment, perhaps you meant \"==\"?");
        if (at_word("for") || at_word("async")) {
          NodePtr gen = make(NodeKind::GeneratorExp, std::move(arg));
          comprehension_clauses(*gen);
          // A generator may go without its own brackets only as the sole argument: `f(x for x in
          // y)` passes, while `f(x for x in y, 1)` fails because a comma follows.
          bool alone = args.empty() && keywords.empty() && at_op(")");
          if (!alone) fail("Generator expression must be parenthesized");
          arg = std::move(gen);
        }
        if (seen_double_star) fail("positional argument follows keyword argument unpacking");
        if (seen_keyword) fail("positional argument follows keyword argument");
        args.push_back(std::move(arg));
      }
      if (!accept_op(",")) break;
    }
    expect_op(")");
    NodePtr n = make(NodeKind::Call, std::move(func));
    for (auto& a : args) add(*n, std::move(a));
    for (auto& k : keywords) add(*n, std::move(k));
    return n;
  }

  // A plain index comes back unchanged; only a ':' makes a Slice. Absent bounds are null and add
  // skips them, so `x[:]` has no parts and `x[::2]` has one.
  NodePtr slice_item() {
    if (at_op("*")) return star_named_expression();
    NodePtr lower;
    if (!at_op(":")) {
      lower = named_expression();
      if (!at_op(":")) return lower;
    }
    expect_op(":");
    auto bound = [&]() -> NodePtr {
      if (at_op(":") || at_op(",") || at_op("]")) return nullptr;
      return expression();
    };
    NodePtr upper = bound();
    NodePtr step;
    if (accept_op(":")) step = bound();
    return make(NodeKind::Slice, std::move(lower), std::move(upper), std::move(step));
  }

  NodePtr slices() {
    NodePtr first = slice_item();
    if (!at_op(",")) {
      // A single starred index still becomes a Tuple, so `x[*a]` gives the same tree shape as
      // `x[*a,]`.
      if (first->kind == NodeKind::Starred) {
        NodePtr tuple = make(NodeKind::Tuple, std::move(first));
        add(*tuple, marker(NodeKind::Load));
        return tuple;
      }
      return first;
    }
    NodePtr tuple = make(NodeKind::Tuple, std::move(first));
    while (accept_op(",")) {
      if (at_op("]")) break;
      add(*tuple, slice_item());
    }
    add(*tuple, marker(NodeKind::Load));
    return tuple;
  }

  // Parameters and defaults share one list in source order: `lambda x, y=1: x` gives an arguments
  // node with x, y, 1, and `lambda: 0` an empty one.
  NodePtr lambda() {
    expect_word("lambda");
    NodePtr args = make(NodeKind::arguments);
    while (!at_op(":")) {
      if (accept_op("/")) {
      } else if (accept_op("**") || accept_op("*")) {
        if (at_plain_name()) {
          NodePtr a = make(NodeKind::arg);
          a->name = cur().text;
          ++i_;
          add(*args, std::move(a));
        }
      } else {
        if (!at_plain_name()) fail("invalid syntax");
        NodePtr a = make(NodeKind::arg);
        a->name = cur().text;
        ++i_;
        add(*args, std::move(a));
        if (accept_op("=")) add(*args, expression());
      }
      if (!accept_op(",")) break;
    }
    expect_op(":");
    return make(NodeKind::Lambda, std::move(args), expression());
  }

  std::vector<Token> t_;
  const std::string& filename_;
  // Index of the current token. It only moves forward; decisions that need more than one token
  // look ahead instead of backtracking.
  std::size_t i_ = 0;
  int nesting_ = 0;
};

}  // namespace

// The whole text is tokenized before parsing starts, so an error raised there comes ahead of a
// syntax error earlier in the text.
NodePtr parse(std::string_view text, const std::string& filename) {
  return Parser(tokenize(text, filename), filename).parse_eval();
}

}  // namespace expr
