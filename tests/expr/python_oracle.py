#!/usr/bin/env python3
"""Reference outcomes for the expression evaluator's differential tests.

Usage: python_oracle.py values|refusals SEED COUNT

Generates COUNT random expression texts from SEED (reproducible) and prints one line per text:
"<text as hex>\t<outcome>". In `values` mode the outcome is the value python3 computes (or the
class of the exception it raises) with the bindings below; in `refusals` mode it is "parse_error",
"refused <Kind>" for the first node the engine whitelist refuses in depth-first order, or
"accepted".
"""
import ast
import random
import sys
import warnings

warnings.filterwarnings("ignore")
if hasattr(sys, "set_int_max_str_digits"):
    sys.set_int_max_str_digits(0)

# Kept in step with the bindings of the C++ test.
BINDINGS = {
    "a": 3, "b": -2, "c": 0, "x": 2.5, "y": -0.5, "z": 0.0, "big": 2 ** 70,
    "s": "abc", "e": "", "n": None, "T": True, "F": False,
}
UNBOUND = ["u", "w"]

ENGINE_NODES = {
    "Num", "Str", "Expression", "Constant", "Compare", "Eq", "NotEq", "Gt", "GtE", "Lt", "LtE", "Name",
    "Load", "BinOp", "Add", "Sub", "USub", "Subscript", "Index", "BoolOp", "And", "Or", "UnaryOp", "Not",
    "In", "NotIn", "IfExp", "NameConstant", "Div", "Mod", "Is", "IsNot", "Mult", "Pow",
}

INT_LITERALS = ["0", "1", "2", "3", "7", "10", "255", "256", "1000", "18446744073709551616"]
REAL_LITERALS = ["0.5", "2.0", "1e-3", "3.25", "1.", ".5", "1e10", "0.1", "2.5E+2"]
TEXT_LITERALS = ["'ab'", '""', "'abc'", '"a"']
WORDS = ["True", "False", "None"]
IDENTITY_ATOMS = ["a", "x", "n", "T", "F", "big", "None", "True", "False", "3", "0", "2.5"]
SMALL_EXPONENTS = ["0", "1", "2", "3", "5", "-1", "-2", "0.5", "-0.5", "a", "b", "c", "T", "F", "y"]


class Generator:
    def __init__(self, rng, refusals):
        self.rng = rng
        self.refusals = refusals

    def atom(self):
        r = self.rng.random()
        if r < 0.3:
            return self.rng.choice(INT_LITERALS)
        if r < 0.5:
            return self.rng.choice(REAL_LITERALS)
        if r < 0.8:
            names = list(BINDINGS) + (UNBOUND if self.rng.random() < 0.1 else [])
            return self.rng.choice(names)
        if r < 0.9:
            return self.rng.choice(TEXT_LITERALS)
        return self.rng.choice(WORDS)

    def sub(self, depth):
        text = self.expr(depth - 1)
        # Mostly parenthesised; left bare now and then so precedence is exercised too.
        return text if self.rng.random() < 0.25 else "(" + text + ")"

    def expr(self, depth):
        if depth <= 0 or self.rng.random() < 0.25:
            return self.atom()
        kinds = ["bin", "bin", "bin", "unary", "compare", "bool", "if", "subscript", "pow"]
        if self.refusals:
            kinds += ["refused"] * 4
        kind = self.rng.choice(kinds)
        if kind == "bin":
            op = self.rng.choice(["+", "-", "*", "/", "%"])
            return self.sub(depth) + " " + op + " " + self.sub(depth)
        if kind == "pow":
            return self.sub(depth) + " ** " + self.rng.choice(SMALL_EXPONENTS)
        if kind == "unary":
            return self.rng.choice(["-", "not ", "- -"]) + self.sub(depth)
        if kind == "compare":
            count = self.rng.randint(1, 3)
            if self.rng.random() < 0.15:
                parts = [self.rng.choice(IDENTITY_ATOMS)]
                for _ in range(count):
                    parts += [self.rng.choice(["is", "is not"]), self.rng.choice(IDENTITY_ATOMS)]
                return "(" + " ".join(parts) + ")"
            parts = [self.sub(depth)]
            for _ in range(count):
                parts += [self.rng.choice(["==", "!=", "<", "<=", ">", ">=", "in", "not in"]), self.sub(depth)]
            return " ".join(parts)
        if kind == "bool":
            op = self.rng.choice([" and ", " or "])
            return op.join(self.sub(depth) for _ in range(self.rng.randint(2, 3)))
        if kind == "if":
            return self.sub(depth) + " if " + self.sub(depth) + " else " + self.sub(depth)
        if kind == "subscript":
            index = self.rng.choice(["0", "1", "-1", "3", "a", "T", "x", "big", "-4", "b"])
            return self.rng.choice(["s", "e", "'xyz'", "a", "n", "(" + self.expr(depth - 1) + ")"]) + "[" + index + "]"
        return self.refused(depth)

    def refused(self, depth):
        sub = lambda: self.sub(depth)
        inner = lambda: self.expr(depth - 1)
        forms = [
            lambda: "+" + sub(),
            lambda: "~" + sub(),
            lambda: sub() + " " + self.rng.choice(["//", "@", "<<", ">>", "&", "|", "^"]) + " " + sub(),
            lambda: "f(" + ", ".join(inner() for _ in range(self.rng.randint(0, 2))) + ")",
            lambda: "f(" + inner() + ", k=" + inner() + ")",
            lambda: "g(*" + inner() + ", **" + inner() + ")",
            lambda: "(" + inner() + ")(" + inner() + ")",
            lambda: "m.f(" + inner() + ")",
            lambda: sub() + ".real",
            lambda: "a[" + inner() + ":" + inner() + "]",
            lambda: "a[::2]",
            lambda: "a[" + inner() + ", " + inner() + "]",
            lambda: "(" + inner() + ", " + inner() + ")",
            lambda: "()",
            lambda: "[" + inner() + ", " + inner() + "]",
            lambda: "{" + inner() + "}",
            lambda: "{" + inner() + ": " + inner() + "}",
            lambda: "{}",
            lambda: "[" + inner() + " for v in " + inner() + " if " + inner() + "]",
            lambda: "(" + inner() + " for v in q)",
            lambda: "{v: " + inner() + " for v, w in q}",
            lambda: "lambda v: " + inner(),
            lambda: "(lambda: " + inner() + ")",
            lambda: "f'{x}'",
            lambda: "(v := " + inner() + ")",
            lambda: "[*" + inner() + "]",
            lambda: "(await " + inner() + ")",
            lambda: "(yield " + inner() + ")",
        ]
        return self.rng.choice(forms)()

    def broken(self, text):
        """Turns a text into one that is usually not one expression."""
        damage = self.rng.choice([
            lambda t: t + " +",
            lambda t: " " + t,
            lambda t: t + " " + self.atom(),
            lambda t: "(" + t,
            lambda t: t + ")",
            lambda t: t + " if a",
            lambda t: "not " + t + " not",
            lambda t: t + " = 1",
            lambda t: t + "\n1",
            lambda t: "*" + t,
            lambda t: "v := " + t,
            lambda t: t.replace(" ", "", 1),
        ])
        return damage(text)

    def text(self):
        t = self.expr(self.rng.randint(1, 4))
        r = self.rng.random()
        if r < 0.08:
            t = self.broken(t)
        elif r < 0.12:
            t += self.rng.choice([" ", "\n", "  \n\n", " # note"])
        return t


MAX_INT_BITS = 1 << 17
MAX_TEXT_BYTES = 1 << 24


def checked(result):
    """This language refuses integers and texts beyond fixed sizes rather than exhausting memory."""
    if isinstance(result, int) and not isinstance(result, bool) and result.bit_length() > MAX_INT_BITS:
        raise OverflowError("integer result too large")
    if isinstance(result, str) and len(result.encode("utf-8")) > MAX_TEXT_BYTES:
        raise MemoryError("repeated text is too long")
    return result


def checked_pow(base, exponent):
    result = base ** exponent
    if isinstance(result, complex):
        raise ValueError("negative number cannot be raised to a fractional power")
    return checked(result)


def checked_mul(left, right):
    return checked(left * right)


class PowGuard(ast.NodeTransformer):
    """Routes powers and products through the checked helpers: this language has no complex
    numbers, so a power that would give one fails where python3 would carry the complex value on,
    and it bounds the size of integers and texts."""

    def visit_BinOp(self, node):
        self.generic_visit(node)
        helper = {ast.Pow: "__pow", ast.Mult: "__mul"}.get(type(node.op))
        if helper:
            call = ast.Call(func=ast.Name(helper, ast.Load()), args=[node.left, node.right], keywords=[])
            return ast.copy_location(call, node)
        return node


def value_outcome(text):
    try:
        compile(text, "<usercode>", "eval")
    except SyntaxError:
        return "parse_error"
    tree = ast.parse(text, "<usercode>", mode="eval")
    kind = first_refused(tree)
    if kind:
        return "refused " + kind
    tree = ast.fix_missing_locations(PowGuard().visit(tree))
    code = compile(tree, "<usercode>", "eval")
    try:
        v = eval(code, {"__builtins__": {}, "__pow": checked_pow, "__mul": checked_mul}, dict(BINDINGS))
    except Exception as exc:  # noqa: BLE001 - the class of any failure is the outcome
        return "err " + type(exc).__name__
    if isinstance(v, bool):
        return "bool " + str(v)
    if isinstance(v, int):
        return "int " + str(v)
    if isinstance(v, float):
        return "float " + repr(v)
    if isinstance(v, str):
        return "str " + v.encode("utf-8").hex()
    if v is None:
        return "none"
    if isinstance(v, complex):
        return "complex"
    return "other " + type(v).__name__


def first_refused(node):
    kind = type(node).__name__
    if kind not in ENGINE_NODES:
        return kind
    for child in ast.iter_child_nodes(node):
        found = first_refused(child)
        if found:
            return found
    return None


def refusal_outcome(text):
    try:
        tree = ast.parse(text, "<usercode>", mode="eval")
    except (SyntaxError, ValueError):
        return "parse_error"
    kind = first_refused(tree)
    return "refused " + kind if kind else "accepted"


def main():
    mode, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    gen = Generator(random.Random(seed), refusals=(mode == "refusals"))
    outcome = value_outcome if mode == "values" else refusal_outcome
    out = []
    for _ in range(count):
        text = gen.text()
        out.append(text.encode("utf-8").hex() + "\t" + outcome(text))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
