#!/usr/bin/env python3
"""Refuses the forms of co_await that GCC 12 compiles wrongly:

- a co_await inside a conditional expression (`c ? co_await a : b`): the
  awaited result is copied out of the coroutine frame bit for bit instead of
  being moved, so a string in it keeps pointing into the frame;
- a co_await in the same full-expression as a lambda that captures
  (`co_await f([x] { ... })`): the captures are destroyed twice;
- a co_await in an operand of `&&` or `||` (`and`, `or`) when the
  expression holds another co_await (`!co_await a || !co_await b`);
- two co_awaits in one braced initialiser (`Pair{co_await a, co_await b}`),
  in one parenthesised one or one call's arguments
  (`Pair p(co_await a(), co_await b())`), or anywhere else in one
  full-expression;
- a temporary of an aggregate in the arguments of an awaited call, braced
  (`co_await f(Agg{t, 1})`, `co_await f({a, b})`) or parenthesised
  (`co_await f(Agg(t, 1))`, where the `Agg` meant, looked up by namespace,
  is a struct of the checked sources that declares no constructor);
- a co_await of a call that leaves out an argument whose default, in a
  declaration of the function, holds a conditional expression or a
  capturing lambda;
- a co_await in a macro's definition, in the arguments of a macro (a name
  in capitals called like a function, a macro the sources define, or
  `assert`: `EXPECT_TRUE(co_await f())`), and a co_await beside a macro whose
  definition holds a conditional expression, a capturing lambda or a braced
  temporary: the text of the use hides what the expression holds.

Await in a statement of its own (`auto r = co_await op;`) instead, and build
the arguments in statements of their own before it.

    coroutine_awaits.py DIR...   (exit status 1 and a line per finding)
    coroutine_awaits.py --self-test FIXTURES
        (FIXTURES/refused.cpp.txt: exactly its lines marked "refused" are
        reported; FIXTURES/accepted.cpp.txt: nothing is; what the check
        learns, it learns from both, as from the files of a tree)

The check reads the sources as text: comments and literals are blanked
out, macro definitions are read and then blanked out too, then each
co_await's full-expression is found by walking out of parentheses and
braced initialisers to the enclosing statement (in a declaration of several
names, to the initialiser of its own); lambda bodies inside it are
full-expressions of their own and are skipped.
"""
import os
import re
import sys

HEADER_ENDINGS = ('.h', '.hpp')
SOURCE_ENDINGS = HEADER_ENDINGS + ('.cpp', '.cc')
# Words after which a `[` opens a lambda rather than a subscript.
LAMBDA_AFTER_WORDS = {'return', 'co_return', 'co_await', 'co_yield', 'throw', 'case', 'else', 'do'}
# Words before `{` that open a block (a statement) rather than a braced init.
BLOCK_AFTER_WORDS = {'else', 'do', 'try', 'mutable', 'noexcept', 'const', 'override', 'final'}


def blank_comments_and_literals(text):
    """The text with comments, string and character literals replaced by
    spaces (newlines kept), so that offsets and line numbers still hold."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != '\n':
                out[k] = ' '

    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^ ()\\\t\n]{0,16})\(', text[i:])
            if not m:
                i += 1
                continue
            end = ')' + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            blank(i + 1, j)
            i = j
        elif c in '"\'':
            # A digit separator (1'000) is no literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and text[i - 1] not in 'uUL8':
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            blank(i + 1, min(j, n))
            i = j + 1
        else:
            i += 1
    return ''.join(out)


def previous_token(code, i):
    """The token that ends just before offset i (skipping white space)."""
    j = i - 1
    while j >= 0 and code[j].isspace():
        j -= 1
    if j < 0:
        return ''
    if code[j].isalnum() or code[j] == '_':
        k = j
        while k >= 0 and (code[k].isalnum() or code[k] == '_'):
            k -= 1
        return code[k + 1:j + 1]
    if code[j] == '>' and j > 0 and code[j - 1] == '-':
        return '->'
    return code[j]


def opening_angle(code, close):
    """The offset of the `<` that the `>` at `close` ends (-1 when none)."""
    depth = 0
    k = close
    while k >= 0:
        if code[k] == '>':
            depth += 1
        elif code[k] == '<':
            depth -= 1
            if depth == 0:
                break
        k -= 1
    return k


def closing_angle(code, open_, end, stops):
    """The offset of the `>` that ends the `<` at open_, before `end`; None
    when one of `stops` comes first or none does."""
    depth = 0
    for k in range(open_, end):
        if code[k] == '<':
            depth += 1
        elif code[k] == '>':
            depth -= 1
            if depth == 0:
                return k
        elif code[k] in stops:
            return None
    return None


def brace_opens_block(code, i, closing):
    """Whether the `{` at offset i opens a block (function, control or
    lambda body, namespace, class) rather than a braced initialiser."""
    before = previous_token(code, i)
    if before in ('', ';', '{', '}', ':') or before in BLOCK_AFTER_WORDS:
        return True
    if before == ')' or before == ']':
        # A lambda or function body, or a control statement's block; a
        # parenthesised braced init `(x){...}` does not occur in C++.
        return True
    if before == '>':
        # `-> T<...> {` (trailing return type) or `Foo<T>{...}`: a body only
        # after a trailing return type.
        k = opening_angle(code, i - 1)
        return previous_token(code, k).endswith('->') or '->' in code[max(0, k - 80):k].split('\n')[-1]
    if re.match(r'[A-Za-z_]\w*$', before):
        # `struct X {`, `namespace n {`, `class X final {` open blocks; a
        # type name before `{` is a braced init. Decide by the words before.
        line_start = code.rfind('\n', 0, i) + 1
        head = code[line_start:i]
        if re.search(r'\b(struct|class|union|enum|namespace|extern)\b', head):
            return True
        if re.search(r'->\s*[\w:<>,\s*&]*$', head):
            return True
        return False
    return False


def match_brackets(code):
    """Maps every opening bracket offset to its closing one and back."""
    pairs = {}
    stack = []
    for i, c in enumerate(code):
        if c in '([{':
            stack.append(i)
        elif c in ')]}':
            if stack:
                j = stack.pop()
                pairs[i] = j
                pairs[j] = i
    return pairs


def full_expression(code, pairs, at):
    """Offsets [start, end) of the full-expression holding offset `at`."""
    # Walk back to the statement's start.
    i = at - 1
    while i >= 0:
        c = code[i]
        if c == ';':
            break
        if c in ')]':
            if c == ')' and i in pairs and called_name(code, pairs[i]) in CONDITION_WORDS:
                # The end of a control statement's condition: the statement
                # it governs is a full-expression of its own.
                break
            i = pairs.get(i, i) - 1
            continue
        if c == '(' and called_name(code, i) in CONDITION_WORDS:
            # Inside a control statement's condition.
            break
        if c == '}':
            j = pairs.get(i, i)
            if brace_opens_block(code, j, i) and not lambda_body(code, pairs, j):
                break
            i = j - 1
            continue
        if c == '{':
            if brace_opens_block(code, i, pairs.get(i)):
                break
        i -= 1
    start = i + 1
    # Walk forward to its end.
    i = at
    n = len(code)
    while i < n:
        c = code[i]
        if c == ';':
            break
        if c in '([':
            i = pairs.get(i, i) + 1
            continue
        if c == '{':
            if brace_opens_block(code, i, pairs.get(i)) and not lambda_body(code, pairs, i):
                break
            i = pairs.get(i, i) + 1
            continue
        if c in ')]}':
            if c == '}':
                break
            # The end of the parentheses of a control statement: `if (...)`.
            opening = pairs.get(i)
            if opening is not None and (opening < start or called_name(code, opening) in CONDITION_WORDS):
                break
        i += 1
    return start, i


# Words that begin a statement and name no type.
STATEMENT_WORDS = ('return', 'co_return', 'co_yield', 'co_await', 'throw', 'else', 'do', 'case', 'goto', 'delete',
                   'new', 'not')
# A declaration's first declarator: specifiers, a type, a name, then its
# initialiser (`const auto& a =`, `std::vector<int> v{`).
DECLARATION = re.compile(r'\s*(?!(?:' + '|'.join(STATEMENT_WORDS) + r')\b)'
                         r'(?:(?:const|constexpr|static|thread_local|volatile|unsigned|signed|long|short)\s+)*'
                         r'(?:::\s*)?\w+(?:\s*::\s*\w+)*\s*(?:<[^;{}]*>)?\s*(?:const\b\s*)?'
                         r'(?:[&*]+\s*|\s+)\w+\s*[=({]')


def own_declarator(code, pairs, start, end, at):
    """The part of the full-expression [start, end) that holds offset `at`:
    in a declaration of several names (`auto a = co_await x(), b = co_await
    y();`) each initialiser is a full-expression of its own; elsewhere a
    comma is an operator and the whole is one."""
    parts = comma_parts(code, pairs, start, end)
    if len(parts) < 2 or not DECLARATION.match(code, parts[0][0], parts[0][1]):
        return start, end
    for part_start, part_end in parts:
        if part_start <= at < part_end:
            return part_start, part_end
    return start, end


def lambda_body(code, pairs, brace):
    """Whether the `{` at `brace` is a lambda's body; returns the capture's
    text (possibly empty) or None."""
    j = brace - 1
    while j >= 0 and code[j].isspace():
        j -= 1
    # Skip specifiers and a trailing return type.
    tail = code[max(0, j - 200):j + 1]
    m = re.search(r'(\)|\])\s*((mutable|noexcept|constexpr|->\s*[\w:<>,\s*&]+)\s*)*$', tail)
    if not m:
        return None
    k = j - (len(tail) - m.start(1)) + 1
    if code[k] == ')':
        k = pairs.get(k)
        if k is None:
            return None
        k -= 1
        while k >= 0 and code[k].isspace():
            k -= 1
        if k < 0 or code[k] != ']':
            return None
    opening = pairs.get(k)
    if opening is None or not opens_lambda(code, opening):
        return None
    return code[opening + 1:k]


def opens_lambda(code, bracket):
    """Whether the `[` at offset `bracket` introduces a lambda."""
    if code.startswith('[[', bracket) or (bracket > 0 and code[bracket - 1] == '['):
        return False
    before = previous_token(code, bracket)
    if before in ('', '(', ',', '=', '{', '}', ';', '?', ':', '!', '&&', '|', '&', '+', '-', '*', '<', '>', 'return'):
        return True
    if re.match(r'[A-Za-z_]\w*$', before):
        return before in LAMBDA_AFTER_WORDS
    return before not in (')', ']')


def capturing_lambdas(code, pairs, start, end):
    """Offsets of lambdas with a non-empty capture list in [start, end),
    not counting those inside a nested lambda's body."""
    found = []
    i = start
    while i < end:
        c = code[i]
        if c == '[' and opens_lambda(code, i):
            close = pairs.get(i)
            if close is None:
                i += 1
                continue
            capture = code[i + 1:close].strip()
            # What follows the capture: parameters, specifiers or the body.
            after = close + 1
            while after < end and code[after].isspace():
                after += 1
            if after < end and code[after] in '({<' or code.startswith('mutable', after):
                if capture:
                    found.append(i)
                # Skip the lambda's body: its statements are its own.
                body = after
                if code[body] == '(':
                    body = pairs.get(body, body) + 1
                while body < end and code[body] != '{':
                    body += 1
                if body < end:
                    i = pairs.get(body, body) + 1
                    continue
        i += 1
    return found


def outside_nested_bodies(code, pairs, start, end, offset):
    """Whether `offset` lies in [start, end) outside any lambda body there."""
    i = start
    while i < end:
        if code[i] == '{' and lambda_body(code, pairs, i) is not None:
            close = pairs.get(i, i)
            if i < offset < close:
                return False
            i = close + 1
            continue
        i += 1
    return True


def conditional_operators(code, pairs, start, end):
    return [i for i in range(start, end)
            if code[i] == '?' and outside_nested_bodies(code, pairs, start, end, i)]


def macro_definitions(code):
    """[(line, name, body, start, end)] for each #define of the (blanked)
    code, a definition running on over lines that end in a backslash."""
    found = []
    for m in re.finditer(r'^[ \t]*#[ \t]*define[ \t]+(\w+)', code, re.M):
        end = m.end()
        while True:
            eol = code.find('\n', end)
            if eol < 0:
                eol = len(code)
                break
            if code[:eol].rstrip(' \t').endswith('\\'):
                end = eol + 1
                continue
            break
        found.append((code.count('\n', 0, m.start()) + 1, m.group(1), code[m.end():eol], m.start(), eol))
    return found


def blank_preprocessor_lines(code):
    """The code with every preprocessor directive (continuations included)
    replaced by spaces, newlines kept."""
    out = list(code)
    for m in re.finditer(r'^[ \t]*#', code, re.M):
        i = m.start()
        while i < len(code):
            eol = code.find('\n', i)
            eol = len(code) if eol < 0 else eol
            continued = code[i:eol].rstrip(' \t').endswith('\\')
            for k in range(i, eol):
                out[k] = ' '
            if not continued:
                break
            i = eol + 1
    return ''.join(out)


# Function-like macros of the standard library that a source may call
# without defining them.
STANDARD_MACROS = {'assert'}


class SourceFacts:
    """What the check learns over all the given files before it reads each
    co_await: the macros (all of them, and those whose expansion holds a
    conditional expression, a capturing lambda or a braced temporary), the
    classes (by name: the file, the namespace and whether it is an
    aggregate, a struct that declares no constructor), and the functions
    declared with a default argument that holds a conditional or a capturing
    lambda (name to the index of the first such parameter)."""

    def __init__(self, paths):
        self.macros = set(STANDARD_MACROS)
        self.hazardous_macros = set()
        self.classes = {}
        self.hazardous_defaults = {}
        for path in paths:
            code = blank_comments_and_literals(open(path, encoding='utf-8', errors='replace').read())
            for _, name, body, _, _ in macro_definitions(code):
                self.macros.add(name)
                if expansion_is_hazardous(body):
                    self.hazardous_macros.add(name)
            code = blank_preprocessor_lines(code)
            pairs = match_brackets(code)
            for name, namespace, aggregate in class_definitions(code, pairs):
                self.classes.setdefault(name, []).append((path, namespace, aggregate))
            for name, index in hazardous_default_arguments(code, pairs):
                self.hazardous_defaults[name] = min(index, self.hazardous_defaults.get(name, index))

    def names_aggregate(self, name, qualifier, path, namespace, usings):
        """Whether `name`, written with `qualifier` (see qualifier_before) in
        `namespace` of the file at `path`, where the using-directives
        `usings` hold, names an aggregate. A class defined in another source
        file is out of sight, one in a header is in sight everywhere. The
        class meant is looked up by namespace: the qualifier's, or else the
        innermost enclosing namespace that has a class of that name and the
        namespaces used. Where that finds none, the sources do not tell
        which class is meant (a using-declaration, an alias, a class scope),
        and any aggregate of that name in sight is taken for it."""
        seen = [(namespace_, aggregate) for file, namespace_, aggregate in self.classes.get(name, ())
                if file == path or file.endswith(HEADER_ENDINGS)]
        if qualifier is not None:
            from_global, names = qualifier
            meant = [aggregate for namespace_, aggregate in seen
                     if namespace_ == names or not from_global and ends_with(namespace_, names)]
            if meant:
                return any(meant)
        else:
            meant = [aggregate for namespace_, aggregate in seen
                     if any(ends_with(namespace_, used) for used in usings)]
            for depth in range(len(namespace), -1, -1):
                enclosing = [aggregate for namespace_, aggregate in seen if namespace_ == namespace[:depth]]
                if enclosing:
                    meant += enclosing
                    break
            if meant:
                return any(meant)
        return any(aggregate for _, aggregate in seen)


def expansion_is_hazardous(body):
    """Whether a macro's expansion holds a conditional expression, a
    capturing lambda or a braced temporary."""
    pairs = match_brackets(body)
    return ('?' in body or bool(capturing_lambdas(body, pairs, 0, len(body)))
            or bool(braced_initialisers(body, pairs, 0, len(body))))


def class_definitions(code, pairs):
    """(name, namespace, aggregate) of each struct and class defined in the
    code (`struct Outer::Inner {` defines Inner), aggregate when it is a
    struct that declares no constructor and nothing virtual: a parenthesised
    list after such a name makes an aggregate. A class nested in another is
    taken for one of the enclosing namespace."""
    bodies = namespace_bodies(code, pairs)
    found = []
    for m in re.finditer(r'\b(struct|class)\s+((?:\w+\s*::\s*)*)(\w+)\s*(final\s*)?(:(?!:)[^{;]*)?\{', code):
        if previous_token(code, m.start()) == 'enum':
            continue
        name = m.group(3)
        body_open = m.end() - 1
        body = code[body_open:pairs.get(body_open, body_open) + 1]
        aggregate = m.group(1) == 'struct' and not re.search(r'(?<![\w~])' + name + r'\s*\(|\bvirtual\b', body)
        found.append((name, namespace_at(bodies, m.start()), aggregate))
    return found


def namespace_bodies(code, pairs):
    """[(open, close, names)] of the namespaces' bodies in the code, names
    being what each adds to the enclosing namespace's (nothing for an
    anonymous one, whose names the enclosing one sees)."""
    found = []
    for m in re.finditer(r'\bnamespace\s+((?:\w+\s*::\s*)*\w+)?\s*\{', code):
        open_ = m.end() - 1
        found.append((open_, pairs.get(open_, len(code)), tuple(re.findall(r'\w+', m.group(1) or ''))))
    return found


def ends_with(names, tail):
    """Whether the namespace `names` ends with the names `tail` (`a::b::c`
    ends with `b::c`)."""
    return len(tail) <= len(names) and names[len(names) - len(tail):] == tail


def namespace_at(bodies, at):
    """The names of the namespace that offset `at` lies in."""
    names = ()
    for open_, close, added in bodies:
        if open_ < at < close:
            names += added
    return names


def using_directives(code, pairs):
    """[(start, end, names)] of each `using namespace` in the code: from
    where it stands to the end of its block or namespace, the names of the
    namespace it nominates."""
    found = []
    for m in re.finditer(r'\busing\s+namespace\s+([\w:\s]+);', code):
        end = len(code)
        i = m.start() - 1
        while i >= 0:
            if code[i] == '}' and i in pairs:
                i = pairs[i]
            elif code[i] == '{':
                end = pairs.get(i, end)
                break
            i -= 1
        found.append((m.end(), end, tuple(re.findall(r'\w+', m.group(1)))))
    return found


def qualifier_before(code, at):
    """The qualifier of the name at offset `at`: None when there is none,
    else whether it starts at the global namespace and its names
    (`::a::b::Agg` gives (True, ('a', 'b')))."""
    m = re.search(r'(::\s*)?((?:\w+\s*::\s*)*)$', code[max(0, at - 200):at])
    if not m.group(0):
        return None
    return bool(m.group(1)), tuple(re.findall(r'\w+', m.group(2)))


def top_level_parts(code, pairs, open_, close):
    """[(start, end)] of the comma-separated parts between the brackets at
    open_ and close."""
    return comma_parts(code, pairs, open_ + 1, close)


def comma_parts(code, pairs, begin, close):
    """[(start, end)] of the parts of [begin, close) that commas outside
    brackets separate."""
    parts = []
    i = begin
    start = i
    while i < close:
        c = code[i]
        if c in '([{' and i in pairs:
            i = pairs[i] + 1
            continue
        if c == '<':
            # A template argument list may hold commas: skip a balanced one
            # when a name stands before it.
            if re.search(r'\w\s*$', code[start:i]):
                k = closing_angle(code, i, close, ';{}()')
                if k is not None:
                    i = k + 1
                    continue
        if c == ',':
            parts.append((start, i))
            start = i + 1
        i += 1
    if code[start:close].strip() or parts:
        parts.append((start, close))
    return parts


def top_level_assignment(code, pairs, start, end):
    """The offset of the `=` in [start, end) outside brackets (a capture's
    or a lambda body's is no default argument's); None when there is none."""
    i = start
    while i < end:
        if code[i] in '([{' and i in pairs:
            i = pairs[i]
        elif code[i] == '=' and code[i - 1] not in '=!<>+-*/%&|^' and code[i + 1:i + 2] != '=':
            return i
        i += 1
    return None


def declares_parameter(text):
    """Whether the text before a default argument's `=` declares a parameter:
    a type, then a name (`int n`, `const Fn& done`, `std::function<void()> f`),
    where a call's argument holds an expression (`n`, `s.n`)."""
    return re.search(r'[\w>\])]\s*(?:[&*]+\s*|\s+)\w+\s*$', text) is not None


def hazardous_default_arguments(code, pairs):
    """(name, index) of each parameter list in the code, of a function named
    `name`, whose parameter `index` has a default argument holding a
    conditional expression or a capturing lambda. Calls teach nothing: their
    arguments declare no parameter before an `=`."""
    found = []
    for m in re.finditer(r'\b(\w+)\s*\(', code):
        open_ = m.end() - 1
        close = pairs.get(open_)
        if close is None:
            continue
        for index, (start, end) in enumerate(top_level_parts(code, pairs, open_, close)):
            default = top_level_assignment(code, pairs, start, end)
            if default is None or not declares_parameter(code[start:default]):
                continue
            at = default + 1
            if '?' in code[at:end] or capturing_lambdas(code, pairs, at, end):
                found.append((m.group(1), index))
                break
    return found


def awaits_in(code, pairs, start, end):
    """Offsets of the co_awaits in [start, end) outside lambda bodies."""
    return [m.start() for m in re.finditer(r'\bco_await\b', code[start:end])
            if outside_nested_bodies(code, pairs, start, end, start + m.start())]


def logical_operators(code, pairs, start, end):
    """Offsets of `&&` and `||` in [start, end) outside lambda bodies; an
    `&&` that declares a forwarding or rvalue reference (`auto&& x =`,
    `T&& x :`) is no operator."""
    found = []
    for m in re.finditer(r'&&|\|\||\band\b|\bor\b', code[start:end]):
        at = start + m.start()
        if not outside_nested_bodies(code, pairs, start, end, at):
            continue
        if m.group() == '&&':
            if previous_token(code, at) in ('auto', 'const'):
                continue
            if re.match(r'\s*\w+\s*(=[^=]|:[^:]|[;,)])', code[at + 2:at + 80]):
                continue
        found.append(at)
    return found


def braced_initialisers(code, pairs, start, end):
    """(open, close) of the braced initialisers in [start, end) outside
    lambda bodies."""
    found = []
    i = start
    while i < end:
        if code[i] == '{':
            close = pairs.get(i, i)
            if lambda_body(code, pairs, i) is not None:
                i = close + 1
                continue
            if not brace_opens_block(code, i, close):
                found.append((i, close))
        i += 1
    return found


def awaited_call_arguments(code, pairs, at):
    """(open, close) of each argument list of the call that the co_await at
    `at` awaits: `co_await a::f<T>(x).g(y)` gives those of f and g. The
    name called stands before each (`called_name`)."""
    i = at + len('co_await')
    n = len(code)
    lists = []
    while i < n:
        c = code[i]
        if c.isspace() or c.isalnum() or c in '_:.':
            i += 1
        elif code.startswith('->', i):
            i += 2
        elif c == '<':
            # Template arguments: balanced angle brackets.
            k = closing_angle(code, i, n, ';{}')
            if k is None:
                return lists
            i = k + 1
        elif c == '(' or c == '[':
            close = pairs.get(i)
            if close is None:
                return lists
            if c == '(':
                lists.append((i, close))
            i = close + 1
        else:
            break
    return lists


def called_name(code, open_):
    """The name before the parentheses at open_, template arguments
    skipped (`f<T>(` gives f); '' when none."""
    i = open_ - 1
    while i >= 0 and code[i].isspace():
        i -= 1
    if i >= 0 and code[i] == '>':
        i = opening_angle(code, i) - 1
    m = re.search(r'(\w+)\s*$', code[max(0, i - 80):i + 1])
    return m.group(1) if m else ''


def enclosing_macro_call(code, pairs, start, at, macros=frozenset()):
    """The name of a macro (a name in capitals, or one of `macros`) whose
    call's parentheses, within [start, at), enclose offset `at`; None when
    there is none."""
    i = at - 1
    while i >= start:
        c = code[i]
        if c in ')]}':
            i = pairs.get(i, i) - 1
            continue
        if c == '(':
            m = re.search(r'\b([A-Z][A-Z0-9_]+)\s*$', code[max(0, i - 80):i])
            if m:
                return m.group(1)
            name = called_name(code, i)
            if name in macros:
                return name
        i -= 1
    return None


def parenthesised_aggregates(code, open_, close, names_aggregate):
    """Whether an aggregate is made with parentheses (`Agg(t, 1)`,
    `ns::Agg(t, 1)` or `Agg<T>(...)`) between open_ and close;
    `names_aggregate(name, qualifier, at)` tells whether a name at an offset
    names one."""
    for m in re.finditer(r'\b(\w+)\s*(<[^;{}()]*>)?\s*\(', code[open_ + 1:close]):
        at = open_ + 1 + m.start()
        if previous_token(code, at) not in ('.', '->') and names_aggregate(m.group(1), qualifier_before(code, at), at):
            return True
    return False


def macro_uses(code, names, start, end):
    return [start + m.start() for m in re.finditer(r'\b\w+\b', code[start:end]) if m.group() in names]


def check_file(path, facts):
    text = open(path, encoding='utf-8', errors='replace').read()
    code = blank_comments_and_literals(text)
    findings = []
    for _, name, _, start, end in macro_definitions(code):
        for m in re.finditer(r'\bco_await\b', code[start:end]):
            line = code.count('\n', 0, start + m.start()) + 1
            findings.append(f'{path}:{line}: co_await in the definition of the macro {name}')
    code = blank_preprocessor_lines(code)
    pairs = match_brackets(code)
    seen = set()
    namespaces = namespace_bodies(code, pairs)
    usings = using_directives(code, pairs)

    def names_aggregate(name, qualifier, at):
        used = [names for start, end, names in usings if start <= at < end]
        return facts.names_aggregate(name, qualifier, path, namespace_at(namespaces, at), used)

    def report(key, kind, line, text):
        if (key, kind) not in seen:
            seen.add((key, kind))
            findings.append(f'{path}:{line}: {text}')

    for m in re.finditer(r'\bco_await\b', code):
        at = m.start()
        start, end = full_expression(code, pairs, at)
        start, end = own_declarator(code, pairs, start, end, at)
        if not outside_nested_bodies(code, pairs, start, end, at):
            continue
        line = code.count('\n', 0, at) + 1
        key = (start, end)
        awaits = awaits_in(code, pairs, start, end)
        if conditional_operators(code, pairs, start, end):
            report(key, 'cond', line, 'co_await inside a conditional expression')
        if capturing_lambdas(code, pairs, start, end):
            report(key, 'lambda', line, 'co_await beside a capturing lambda in one full-expression')
        if len(awaits) > 1 and logical_operators(code, pairs, start, end):
            report(key, 'logical', line, 'co_await in an operand of && or || beside another co_await')
        grouped = False
        for open_, close in braced_initialisers(code, pairs, start, end):
            if len(awaits_in(code, pairs, open_, close)) > 1:
                grouped = True
                report((open_, close), 'braced', line, 'two co_awaits in one braced initialiser')
        for open_, close in parenthesised_groups(code, pairs, start, end):
            if len(awaits_in(code, pairs, open_, close)) > 1 and called_name(code, open_) not in CONTROL_WORDS:
                grouped = True
                report((open_, close), 'parens', line,
                       'two co_awaits in one parenthesised initialiser or in the arguments of one call')
        if len(awaits) > 1 and not grouped and not logical_operators(code, pairs, start, end):
            report(key, 'two', line, 'two co_awaits in one full-expression')
        for open_, close in awaited_call_arguments(code, pairs, at):
            if braced_initialisers(code, pairs, open_ + 1, close):
                report((at, 'args'), 'temporary', line, 'a braced temporary in the arguments of an awaited call')
                break
            if parenthesised_aggregates(code, open_, close, names_aggregate):
                report((at, 'args'), 'temporary', line,
                       'a parenthesised aggregate temporary in the arguments of an awaited call')
                break
            index = facts.hazardous_defaults.get(called_name(code, open_))
            if index is not None and len(top_level_parts(code, pairs, open_, close)) <= index:
                report((at, 'default'), 'default', line,
                       'a co_await of a call whose left-out default argument holds a conditional or a capturing lambda')
        macro = enclosing_macro_call(code, pairs, start, at, facts.macros)
        if macro:
            report((at, 'in macro'), 'in macro', line, f'co_await in the arguments of the macro {macro}')
        hidden = macro_uses(code, facts.hazardous_macros, start, end)
        if hidden:
            name = re.match(r'\w+', code[hidden[0]:]).group()
            report(key, 'macro', line,
                   f'co_await beside the macro {name}, whose expansion holds a conditional, '
                   'a capturing lambda or a braced temporary')
    return findings


# Words whose parentheses hold a condition, not an initialiser or arguments:
# two co_awaits there meet in an operator, which its own rule names.
CONTROL_WORDS = {'if', 'while', 'for', 'switch', 'return', 'co_return'}
# Words whose parentheses end before the statement they govern.
CONDITION_WORDS = {'if', 'while', 'for', 'switch'}


def parenthesised_groups(code, pairs, start, end):
    """(open, close) of the parentheses in [start, end) outside lambda
    bodies, nested ones included."""
    return [(i, pairs[i]) for i in range(start, end)
            if code[i] == '(' and i in pairs and outside_nested_bodies(code, pairs, start, end, i)]


def source_files(roots):
    files = []
    for root in roots:
        if os.path.isfile(root):
            files.append(root)
            continue
        for folder, _, names in sorted(os.walk(root)):
            files += [os.path.join(folder, name) for name in sorted(names) if name.endswith(SOURCE_ENDINGS)]
    return files


def main(roots):
    files = source_files(roots)
    facts = SourceFacts(files)
    findings = []
    for path in files:
        findings += check_file(path, facts)
    for f in findings:
        print(f)
    return 1 if findings else 0


def self_test(fixtures):
    refused = os.path.join(fixtures, 'refused.cpp.txt')
    accepted = os.path.join(fixtures, 'accepted.cpp.txt')
    lines = open(refused, encoding='utf-8').read().split('\n')
    marked = {n + 1 for n, line in enumerate(lines) if line.rstrip().endswith('// refused')}
    facts = SourceFacts([refused, accepted])
    reported = {int(f.split(':')[1]) for f in check_file(refused, facts)}
    wrong = check_file(accepted, facts)
    ok = True
    for line in sorted(marked - reported):
        print(f'{refused}:{line}: not reported')
        ok = False
    for line in sorted(reported - marked):
        print(f'{refused}:{line}: reported, not marked')
        ok = False
    for f in wrong:
        print(f'{f} (in the accepted forms)')
        ok = False
    print(f'{len(marked)} refused forms reported, none of the accepted ones' if ok else 'self-test failed')
    return 0 if ok else 1


if __name__ == '__main__':
    if sys.argv[1:2] == ['--self-test']:
        sys.exit(self_test(sys.argv[2]))
    sys.exit(main(sys.argv[1:] or ['.']))
