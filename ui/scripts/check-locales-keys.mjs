// Reads the interface's English keys out of its sources with the TypeScript
// compiler and its type checker.
//
// A text reaches translate() in one of these forms, and each gives its keys:
// - a string literal;
// - an expression whose type is a string literal or a union of them (a
//   condition between literals, a table of texts declared `as const`);
// - an expression followed to where its texts are written: both arms of a
//   condition or a fallback, the returns of a named function, the entries of
//   a constant table it is looked up in (table[value] ?? value shows a value
//   the table does not name as the program wrote it), the variable it names
//   with every value assigned to it, the list a map or forEach walks, and for
//   a property every object literal or element attribute written with it;
// - a parameter of a named function or component that hands it on to
//   translate() (a wrapper): the wrapper's callers are checked in turn, the
//   same way, at the argument or property that fills that parameter;
// - a pass-through named in the check's data: the program's own words,
//   which need no key (the interface's literals that flow in beside them are
//   still keys).
// Anything else is an error: its texts would never reach the tables, and the
// page would show them in English in every language. A function that receives
// translate itself as an argument is a translate of its own. The calls inside
// i18n/translate.ts hand on the program's messages and are not read.
//
// Beside the texts followed to translate(), the literals a person reads are
// collected by where they stand (harvest, below): words in the markup, the
// shown attributes of an element, the text properties of the page's
// components, and any literal that reads as a phrase, wherever it is written;
// each must be a key, and one drawn as it stands, never looked up, is an
// error unless the check's data lists it.
//
// The program-message templates and the rewrite targets are keys as well; a
// text that a rewrite replaces is keyed by its rewrite. So are the page's own
// failures and messages: the text of an Error, and what reaches the message
// line or the program-message lookup, as far as it can be followed. (The
// program's own texts come from program-texts.mjs.)
import { readFileSync } from "node:fs";
import { join, relative } from "node:path";
import ts from "typescript";

const literalText = (node) => (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node) ? node.text : null);

function strip(node) {
  let n = node;
  while (ts.isParenthesizedExpression(n) || ts.isNonNullExpression(n) || ts.isAsExpression(n) || ts.isSatisfiesExpression(n)) n = n.expression;
  return n;
}

function compact(text) {
  return text.replace(/\s+/g, " ").trim();
}

/**
 * Answers { keys: Map<key, where>, errors: string[], wrappers: string[] }.
 * passThrough: [{ file, argument, why }], file relative to root, argument the
 * call's first argument as written (blanks folded).
 */
export function readKeys(root, passThrough = [], notShown = [], asWritten = [], sameAsKey = []) {
  const configPath = join(root, "tsconfig.json");
  const config = ts.readConfigFile(configPath, ts.sys.readFile);
  if (config.error) throw new Error(ts.flattenDiagnosticMessageText(config.error.messageText, "\n"));
  const parsed = ts.parseJsonConfigFileContent(config.config, ts.sys, root);
  const program = ts.createProgram({ rootNames: parsed.fileNames, options: { ...parsed.options, noEmit: true } });
  const checker = program.getTypeChecker();
  const own = program.getSourceFiles().filter((sf) => !sf.isDeclarationFile && sf.fileName.startsWith(join(root, "src")) && !sf.fileName.includes("/locales/"));
  if (own.length === 0) throw new Error("no sources read");

  const keys = new Map();
  const errors = [];
  const used = new Set();
  const rewrites = new Map();
  const where = (node) => {
    const sf = node.getSourceFile();
    return `${relative(root, sf.fileName)}:${sf.getLineAndCharacterOfPosition(node.getStart()).line + 1}`;
  };
  const hidden = new Set(notShown.map((n) => `${n.file}\u0000${n.text}`));
  const add = (key, node) => {
    if (hidden.has(`${relative(root, node.getSourceFile().fileName)}\u0000${key}`)) return;
    const shown = rewrites.get(key) ?? key;
    if (!keys.has(shown)) keys.set(shown, where(node));
  };
  const resolved = (symbol) => (symbol && symbol.flags & ts.SymbolFlags.Alias ? checker.getAliasedSymbol(symbol) : symbol);
  const symbolAt = (node) => {
    // The variable a shorthand { name } reads, not the property it writes.
    if (ts.isIdentifier(node) && node.parent && ts.isShorthandPropertyAssignment(node.parent) && node.parent.name === node) {
      return resolved(checker.getShorthandAssignmentValueSymbol(node.parent));
    }
    return resolved(checker.getSymbolAtLocation(node));
  };

  // The fixed tables of translate.ts: templates and rewrites.
  const translateFile = own.find((sf) => sf.fileName.endsWith("/i18n/translate.ts"));
  if (!translateFile) throw new Error("src/i18n/translate.ts not read");
  let translateSymbol = null;
  for (const sf of own) {
    const visit = (node) => {
      if (sf === translateFile && ts.isFunctionDeclaration(node) && node.name?.text === "translate") translateSymbol = symbolAt(node.name);
      if (ts.isPropertyAssignment(node) && ts.isIdentifier(node.name) && node.name.text === "template") {
        const key = literalText(node.initializer);
        if (key !== null) add(key, node);
      }
      if (ts.isVariableDeclaration(node) && ts.isIdentifier(node.name) && ["textRewrites"].includes(node.name.text) && node.initializer) {
        const walk = (n) => {
          if (ts.isPropertyAssignment(n)) {
            const from = ts.isStringLiteral(n.name) || ts.isIdentifier(n.name) ? n.name.text : null;
            const to = literalText(n.initializer);
            if (to !== null) {
              if (from !== null && node.name.text === "textRewrites") rewrites.set(from, to);
              add(to, n);
            }
            return;
          }
          if (ts.isArrayLiteralExpression(n)) {
            for (const e of n.elements) {
              const v = literalText(e);
              if (v !== null) add(v, e);
            }
            return;
          }
          ts.forEachChild(n, walk);
        };
        walk(node.initializer);
      }
      ts.forEachChild(node, visit);
    };
    visit(sf);
  }
  if (!translateSymbol) throw new Error("translate() not found in src/i18n/translate.ts");

  // Every node of the sources, once, for the passes below.
  const calls = [];
  const news = [];
  const jsx = [];
  const identifiers = [];
  for (const sf of own) {
    const visit = (node) => {
      if (ts.isCallExpression(node)) calls.push(node);
      else if (ts.isNewExpression(node)) news.push(node);
      else if (ts.isJsxOpeningElement(node) || ts.isJsxSelfClosingElement(node)) jsx.push(node);
      else if (ts.isIdentifier(node)) identifiers.push(node);
      ts.forEachChild(node, visit);
    };
    visit(sf);
  }

  // The function a declaration node names: function declarations and
  // functions assigned to a variable.
  const functionOf = (symbol) => {
    for (const d of symbol?.declarations ?? []) {
      if (ts.isFunctionDeclaration(d)) return d;
      if (ts.isVariableDeclaration(d) && d.initializer) {
        const init = strip(d.initializer);
        if (ts.isArrowFunction(init) || ts.isFunctionExpression(init)) return init;
      }
    }
    return null;
  };
  const nameOf = (fn) => {
    if (ts.isFunctionDeclaration(fn)) return fn.name ?? null;
    if (ts.isVariableDeclaration(fn.parent) && ts.isIdentifier(fn.parent.name)) return fn.parent.name;
    return null;
  };

  // translate itself and every parameter that receives it.
  const translators = new Set([translateSymbol]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const call of calls) {
      call.arguments.forEach((arg, i) => {
        const s = ts.isIdentifier(arg) ? symbolAt(arg) : null;
        if (!s || !translators.has(s)) return;
        const fn = functionOf(symbolAt(call.expression));
        const param = fn?.parameters[i];
        if (!param || !ts.isIdentifier(param.name)) {
          errors.push(`${where(arg)}: translate is handed where its texts cannot be followed`);
          return;
        }
        const ps = symbolAt(param.name);
        if (ps && !translators.has(ps)) {
          translators.add(ps);
          grew = true;
        }
      });
    }
  }

  // The parameter a use stands for: `label`, `props.label`, a destructured
  // `{ label }`. Answers { fn, index, prop } or null.
  const parameterOf = (expr) => {
    let prop = null;
    let base = expr;
    if (ts.isPropertyAccessExpression(expr) && ts.isIdentifier(expr.expression)) {
      prop = expr.name.text;
      base = expr.expression;
    }
    if (!ts.isIdentifier(base)) return null;
    const decl = symbolAt(base)?.valueDeclaration;
    if (!decl) return null;
    let param = null;
    if (ts.isParameter(decl)) param = decl;
    else if (ts.isBindingElement(decl) && prop === null) {
      const pattern = decl.parent;
      if (ts.isObjectBindingPattern(pattern) && ts.isParameter(pattern.parent)) {
        param = pattern.parent;
        const name = decl.propertyName ?? decl.name;
        prop = ts.isIdentifier(name) || ts.isStringLiteral(name) ? name.text : null;
        if (prop === null) return null;
      }
    }
    if (!param) return null;
    const fn = param.parent;
    const name = nameOf(fn);
    if (!name) return null;
    return { fn, symbol: symbolAt(name), name: name.text, index: fn.parameters.indexOf(param), prop };
  };

  const passKey = (file, expr) => `${file}\u0000${compact(expr.getText())}`;
  const passes = new Map(passThrough.map((p) => [`${p.file}\u0000${compact(p.argument)}`, p]));
  const wrappers = new Map();
  const pending = [];
  let lenient = 0;

  // Gives the keys of one text expression, or records why it has none.
  const resolve = (node, context) => {
    const expr = strip(node);
    // An absent text is never drawn.
    if (expr.kind === ts.SyntaxKind.NullKeyword || (ts.isIdentifier(expr) && expr.text === "undefined")) return;
    const text = literalText(expr);
    if (text !== null) {
      if (text !== "") add(text, expr);
      return;
    }
    const type = checker.getTypeAtLocation(expr);
    const members = type.isUnion() ? type.types : [type];
    if (members.length > 0 && members.every((t) => t.isStringLiteral())) {
      for (const t of members) if (t.value !== "") add(t.value, expr);
      return;
    }
    const file = relative(root, expr.getSourceFile().fileName);
    const pass = passes.get(passKey(file, expr));
    if (pass) {
      // The program's words need no key, but the interface's own texts that
      // flow in beside them still do.
      used.add(pass);
      lenient += 1;
      try {
        follow(expr, context);
      } finally {
        lenient -= 1;
      }
      return;
    }
    if (ts.isArrayLiteralExpression(expr)) {
      for (const e of expr.elements) resolve(ts.isSpreadElement(e) ? e.expression : e, context);
      return;
    }
    if (lenient > 0) {
      follow(expr, context);
      return;
    }
    const param = parameterOf(expr);
    if ((!param || ts.isPropertyAccessExpression(expr)) && follow(expr, context)) return;
    if (param) {
      const id = `${where(param.fn)}#${param.index}.${param.prop ?? ""}`;
      if (!wrappers.has(id)) {
        wrappers.set(id, param);
        pending.push(param);
      }
      return;
    }
    errors.push(`${where(expr)}: ${compact(expr.getText())} reaches ${context} but is not a key (make it a literal, a literal type, or list it as a pass-through)`);
  };

  // Where a text is not a literal, it is followed to where it is written:
  // both arms of a condition or a fallback, the returns of a named function,
  // the entries of a constant table it is looked up in, the constant it
  // names, and for a property, every object written with that property.
  // Answers true when the expression was followed (its parts may still fail).
  const following = new Set();
  function follow(expr, context) {
    if (following.has(expr)) return true;
    following.add(expr);
    if (ts.isConditionalExpression(expr)) {
      resolve(expr.whenTrue, context);
      resolve(expr.whenFalse, context);
      return true;
    }
    if (ts.isBinaryExpression(expr) && [ts.SyntaxKind.QuestionQuestionToken, ts.SyntaxKind.BarBarToken].includes(expr.operatorToken.kind)) {
      // table[value] ?? value: a value the table does not name is shown as
      // the program wrote it.
      const left = strip(expr.left);
      if (ts.isElementAccessExpression(left) && compact(strip(left.argumentExpression).getText()) === compact(strip(expr.right).getText())) {
        resolve(expr.left, context);
        return true;
      }
      resolve(expr.left, context);
      resolve(expr.right, context);
      return true;
    }
    if (ts.isCallExpression(expr)) {
      const fn = functionOf(symbolAt(expr.expression));
      if (!fn || !fn.body) return false;
      if (!ts.isBlock(fn.body)) {
        resolve(fn.body, context);
        return true;
      }
      const returns = [];
      const walk = (n) => {
        if (ts.isFunctionLike(n)) return;
        if (ts.isReturnStatement(n) && n.expression) returns.push(n.expression);
        ts.forEachChild(n, walk);
      };
      ts.forEachChild(fn.body, walk);
      if (returns.length === 0) return false;
      for (const r of returns) resolve(r, context);
      return true;
    }
    if (ts.isElementAccessExpression(expr)) {
      const values = entries(expr.expression);
      if (!values) return false;
      for (const v of values) resolve(v, context);
      return true;
    }
    if (ts.isIdentifier(expr)) {
      const symbol = symbolAt(expr);
      const decl = symbol?.valueDeclaration;
      if (decl && ts.isVariableDeclaration(decl) && ts.isIdentifier(decl.name)) {
        const values = [...(decl.initializer ? [decl.initializer] : []), ...(assigned().get(symbol) ?? [])];
        if (values.length === 0) return false;
        for (const v of values) resolve(v, context);
        return true;
      }
      // An item of a list walked by map, forEach and the like; a list that
      // is a wrapper's parameter is checked at the wrapper's callers.
      const items = itemsOf(decl);
      if (!items) {
        const list = walkedList(decl);
        if (list && parameterOf(list)) {
          resolve(list, context);
          return true;
        }
        return false;
      }
      for (const v of items) resolve(v, context);
      return true;
    }
    if (ts.isPropertyAccessExpression(expr)) {
      const property = checker.getSymbolAtLocation(expr.name);
      const writes = [];
      for (const d of property?.declarations ?? []) {
        if (ts.isPropertyAssignment(d)) writes.push(d.initializer);
        else if (ts.isShorthandPropertyAssignment(d)) writes.push(d.name);
        else if (ts.isPropertySignature(d) || ts.isPropertyDeclaration(d)) {
          if (d.initializer) writes.push(d.initializer);
          writes.push(...(written().get(d) ?? []));
        } else return false;
      }
      if (writes.length === 0) return false;
      for (const w of writes) resolve(w, context);
      return true;
    }
    return false;
  }

  // The values a table holds: a constant object or list, a table inside a
  // table, Object.values of one. Null when it cannot be read.
  function entries(node, depth = 0) {
    const expr = strip(node);
    if (depth > 8) return null;
    if (ts.isIdentifier(expr)) {
      const value = constantOf(expr);
      if (value) return entries(value, depth + 1);
      // A list that is itself an item of a walked list.
      const items = itemsOf(symbolAt(expr)?.valueDeclaration);
      if (!items) return null;
      const out = [];
      for (const item of items) {
        const inner = entries(item, depth + 1);
        if (!inner) return null;
        out.push(...inner);
      }
      return out;
    }
    if (ts.isObjectLiteralExpression(expr)) {
      const out = [];
      for (const p of expr.properties) {
        if (ts.isPropertyAssignment(p)) out.push(p.initializer);
        else if (ts.isShorthandPropertyAssignment(p)) out.push(p.name);
        else if (ts.isSpreadAssignment(p)) {
          const more = entries(p.expression, depth + 1);
          if (!more) return null;
          out.push(...more);
        } else return null;
      }
      return out;
    }
    if (ts.isArrayLiteralExpression(expr)) {
      const out = [];
      for (const e of expr.elements) {
        if (ts.isSpreadElement(e)) {
          const more = entries(e.expression, depth + 1);
          if (!more) return null;
          out.push(...more);
        } else out.push(e);
      }
      return out;
    }
    if (ts.isElementAccessExpression(expr)) {
      const outer = entries(expr.expression, depth + 1);
      if (!outer) return null;
      const out = [];
      for (const v of outer) {
        const inner = entries(v, depth + 1);
        if (!inner) return null;
        out.push(...inner);
      }
      return out;
    }
    if (ts.isCallExpression(expr) && ts.isPropertyAccessExpression(expr.expression) && expr.expression.getText() === "Object.values" && expr.arguments.length === 1) {
      return entries(expr.arguments[0], depth + 1);
    }
    return null;
  }

  // The items a callback parameter of map, forEach, filter and the like
  // takes: the entries of the list walked, or for a destructured [a, b] the
  // a or b of each entry; Object.entries gives the names and the values.
  const walkers = new Set(["map", "flatMap", "forEach", "filter", "find", "some", "every"]);
  function walkedList(decl) {
    if (!decl || !ts.isParameter(decl) || decl.parent.parameters[0] !== decl) return null;
    const call = decl.parent.parent;
    if (!ts.isCallExpression(call) || call.arguments[0] !== decl.parent || !ts.isPropertyAccessExpression(call.expression) || !walkers.has(call.expression.name.text)) return null;
    return strip(call.expression.expression);
  }
  function itemsOf(decl) {
    if (!decl) return null;
    let index = null;
    let param = decl;
    if (ts.isBindingElement(decl)) {
      const pattern = decl.parent;
      if (!ts.isArrayBindingPattern(pattern) || !ts.isParameter(pattern.parent)) return null;
      index = pattern.elements.indexOf(decl);
      param = pattern.parent;
    }
    if (!ts.isParameter(param) || param.parent.parameters[0] !== param) return null;
    const fn = param.parent;
    const call = fn.parent;
    if (!ts.isCallExpression(call) || call.arguments[0] !== fn || !ts.isPropertyAccessExpression(call.expression) || !walkers.has(call.expression.name.text)) return null;
    const list = strip(call.expression.expression);
    if (ts.isCallExpression(list) && list.expression.getText() === "Object.entries" && list.arguments.length === 1) {
      if (index === 1) return entries(list.arguments[0]);
      if (index === 0) {
        const table = strip(list.arguments[0]);
        const object = ts.isIdentifier(table) ? constantOf(table) : table;
        if (!object || !ts.isObjectLiteralExpression(object)) return null;
        return object.properties.map((p) => p.name).filter((n) => n && (ts.isIdentifier(n) || ts.isStringLiteral(n))).map((n) => (ts.isIdentifier(n) ? ts.factory.createStringLiteral(n.text) : n)).map((n) => (n.pos < 0 ? null : n)).filter(Boolean);
      }
      return null;
    }
    const items = entries(list);
    if (!items) return null;
    if (index === null) return items;
    const out = [];
    for (const item of items) {
      const row = strip(item);
      if (!ts.isArrayLiteralExpression(row) || !row.elements[index]) return null;
      out.push(row.elements[index]);
    }
    return out;
  }

  // The values assigned to each variable after its declaration.
  let assignedIndex = null;
  function assigned() {
    if (assignedIndex) return assignedIndex;
    assignedIndex = new Map();
    for (const sf of own) {
      const visit = (node) => {
        if (ts.isBinaryExpression(node) && node.operatorToken.kind === ts.SyntaxKind.EqualsToken && ts.isIdentifier(node.left)) {
          const symbol = symbolAt(node.left);
          if (symbol) {
            if (!assignedIndex.has(symbol)) assignedIndex.set(symbol, []);
            assignedIndex.get(symbol).push(node.right);
          }
        }
        ts.forEachChild(node, visit);
      };
      visit(sf);
    }
    return assignedIndex;
  }

  // The initializer of a const the expression names.
  function constantOf(expr) {
    if (!ts.isIdentifier(expr)) return null;
    const decl = symbolAt(expr)?.valueDeclaration;
    if (!decl || !ts.isVariableDeclaration(decl) || !decl.initializer || !(ts.getCombinedNodeFlags(decl) & ts.NodeFlags.Const)) return null;
    return strip(decl.initializer);
  }

  // Each declared property, with the values object literals write into it.
  let writtenIndex = null;
  function written() {
    if (writtenIndex) return writtenIndex;
    writtenIndex = new Map();
    for (const sf of own) {
      const visit = (node) => {
        if (ts.isJsxAttribute(node) && node.initializer) {
          const target = checker.getSymbolAtLocation(node.name);
          const value = ts.isJsxExpression(node.initializer) ? node.initializer.expression : node.initializer;
          for (const d of target?.declarations ?? []) {
            if (!value || d === node) continue;
            if (!writtenIndex.has(d)) writtenIndex.set(d, []);
            writtenIndex.get(d).push(value);
          }
        }
        if (ts.isObjectLiteralExpression(node)) {
          const contextual = checker.getContextualType(node);
          for (const p of node.properties) {
            if (!(ts.isPropertyAssignment(p) || ts.isShorthandPropertyAssignment(p)) || !p.name || !(ts.isIdentifier(p.name) || ts.isStringLiteral(p.name))) continue;
            const targets = contextual ? (contextual.isUnion() ? contextual.types : [contextual]) : [];
            for (const t of targets) {
              const target = t.getProperty(p.name.text);
              for (const d of target?.declarations ?? []) {
                if (!writtenIndex.has(d)) writtenIndex.set(d, []);
                writtenIndex.get(d).push(ts.isPropertyAssignment(p) ? p.initializer : p.name);
              }
            }
          }
        }
        ts.forEachChild(node, visit);
      };
      visit(sf);
    }
    return writtenIndex;
  }

  for (const call of calls) {
    // translate.ts hands on the program's messages and its own templates.
    if (call.getSourceFile() === translateFile) continue;
    if (!translators.has(symbolAt(call.expression)) || call.arguments.length === 0) continue;
    resolve(call.arguments[0], `translate at ${where(call)}`);
  }

  // The page's own failures and messages: the text of an Error (or of a
  // class built on Error), and whatever reaches the message line (notify) or
  // the program-message lookup. They are followed as far as they can be;
  // what cannot be followed there is the program's words.
  const isErrorClass = (expr, depth = 0) => {
    const symbol = symbolAt(expr);
    if (!symbol || depth > 8) return false;
    if (symbol.name === "Error" && (symbol.declarations ?? []).some((d) => d.getSourceFile().isDeclarationFile)) return true;
    return (symbol.declarations ?? []).some(
      (d) => ts.isClassDeclaration(d) && (d.heritageClauses ?? []).some((h) => h.token === ts.SyntaxKind.ExtendsKeyword && h.types.some((t) => isErrorClass(t.expression, depth + 1))),
    );
  };
  const shown = (node, context) => {
    lenient += 1;
    try {
      resolve(node, context);
    } finally {
      lenient -= 1;
    }
  };
  for (const n of news) {
    if (n.arguments?.length && isErrorClass(n.expression)) shown(n.arguments[0], `an error at ${where(n)}`);
  }
  for (const call of calls) {
    if (call.getSourceFile() === translateFile || call.arguments.length === 0) continue;
    const name = ts.isIdentifier(call.expression) ? call.expression.text : ts.isPropertyAccessExpression(call.expression) ? call.expression.name.text : null;
    if (name === "translateBackendMessage" || name === "notify") shown(call.arguments[0], `${name} at ${where(call)}`);
    if (call.expression.kind === ts.SyntaxKind.SuperKeyword) {
      let cls = call.parent;
      while (cls && !ts.isClassDeclaration(cls)) cls = cls.parent;
      if (cls && (cls.heritageClauses ?? []).some((h) => h.types.some((t) => isErrorClass(t.expression)))) shown(call.arguments[0], `an error at ${where(call)}`);
    }
  }

  // The callers of each wrapper, until no new wrapper appears.
  while (pending.length > 0) {
    const w = pending.shift();
    const label = `${w.name}${w.prop ? `'s ${w.prop}` : ` #${w.index}`} (${where(w.fn)})`;
    for (const call of calls) {
      if (symbolAt(call.expression) !== w.symbol) continue;
      const arg = call.arguments[w.index];
      if (!arg) continue;
      if (w.prop === null) resolve(arg, label);
      else {
        const object = strip(arg);
        if (!ts.isObjectLiteralExpression(object)) {
          errors.push(`${where(arg)}: ${w.name} is called with properties that cannot be followed`);
          continue;
        }
        const p = object.properties.find((q) => q.name && (ts.isIdentifier(q.name) || ts.isStringLiteral(q.name)) && q.name.text === w.prop);
        if (p && ts.isPropertyAssignment(p)) resolve(p.initializer, label);
        else if (p && ts.isShorthandPropertyAssignment(p)) resolve(p.name, label);
        else if (object.properties.some((q) => ts.isSpreadAssignment(q))) errors.push(`${where(arg)}: ${label} comes through a spread that cannot be followed`);
      }
    }
    for (const el of jsx) {
      if (symbolAt(el.tagName) !== w.symbol) continue;
      if (w.index !== 0 || w.prop === null) {
        errors.push(`${where(el)}: ${w.name} is drawn as an element but hands on a parameter other than its properties`);
        continue;
      }
      const attr = el.attributes.properties.find((a) => ts.isJsxAttribute(a) && a.name.getText() === w.prop);
      if (attr) {
        if (!attr.initializer) errors.push(`${where(attr)}: ${label} has no text`);
        else if (ts.isStringLiteral(attr.initializer)) add(attr.initializer.text, attr.initializer);
        else if (ts.isJsxExpression(attr.initializer) && attr.initializer.expression) resolve(attr.initializer.expression, label);
        else errors.push(`${where(attr)}: ${label} cannot be followed`);
      } else if (el.attributes.properties.some((a) => ts.isJsxSpreadAttribute(a))) {
        errors.push(`${where(el)}: ${label} comes through a spread that cannot be followed`);
      }
    }
    // A wrapper used other than by a call or an element hands its texts on
    // where they cannot be followed.
    for (const id of identifiers) {
      if (id === nameOf(w.fn) || symbolAt(id) !== w.symbol) continue;
      const parent = id.parent;
      if ((ts.isCallExpression(parent) && parent.expression === id) || ((ts.isJsxOpeningElement(parent) || ts.isJsxSelfClosingElement(parent) || ts.isJsxClosingElement(parent)) && parent.tagName === id)) continue;
      if (ts.isExportSpecifier(parent) || ts.isImportSpecifier(parent) || ts.isImportClause(parent) || ts.isExportAssignment(parent)) continue;
      errors.push(`${where(id)}: ${w.name} hands its texts to translate but is used where its callers cannot be followed`);
    }
  }

  for (const p of passThrough) if (!used.has(p)) errors.push(`pass-through ${p.file} ${JSON.stringify(p.argument)} no longer matches a call`);
  const { shown: literals, raw } = harvest(own, root, asWritten, new Set(sameAsKey));
  for (const r of raw) errors.push(`${r.where}: ${JSON.stringify(r.text)} is drawn as written, never looked up (translate it, or list it with why in the check's data)`);
  return { keys, errors, rewrites, literals, wrappers: [...wrappers.values()].map((w) => `${w.name}(${w.prop ?? `#${w.index}`})`) };
}

// A literal that reads as words meant for a person: a capital (or a
// placeholder) first, then at least one more word.
const PROSE = /^[\p{Lu}{][^\s]*(\s+\S+)+$/u;
const WORDS = /\p{L}{2,}\s+\S*\p{L}/u;
// Attributes of page elements that the user reads or hears.
const SHOWN_ATTRIBUTES = new Set(["title", "aria-label", "aria-description", "aria-valuetext", "placeholder", "alt"]);
// Properties of the page's own components that carry a text to show.
const TEXT_PROPS = new Set(["text", "label", "title", "note", "accessibleName", "hoverText", "displayText", "message", "heading"]);

/**
 * Every literal of the sources that the user may read, found by its place
 * rather than followed: words in the markup, the shown attributes of an
 * element, the text properties of the page's components, and any literal
 * that reads as a sentence or a phrase wherever it is written (a value
 * returned, stored in a row, handed to a function). Answers
 * { shown: Map<text, where>, raw: [{ text, where }] }: the literals, which
 * must all be keys, and those drawn as written, which no table can reach.
 */
function harvest(own, root, asWritten, units) {
  const shown = new Map();
  const raw = [];
  const allowed = new Set(asWritten.filter((a) => a.text !== undefined).map((a) => `${a.file}\u0000${a.text}`));
  const wholeFiles = new Set(asWritten.filter((a) => a.text === undefined).map((a) => a.file));
  const usedAllowed = new Set();
  for (const sf of own) {
    const file = relative(root, sf.fileName);
    if (wholeFiles.has(file)) {
      usedAllowed.add(`${file}\u0000`);
      continue;
    }
    // The translator's own tables (rewritten texts, the program's
    // templates) are not drawn as they stand.
    if (!/\.tsx?$/.test(file) || file === "src/i18n/translate.ts") continue;
    const where = (n) => `${file}:${sf.getLineAndCharacterOfPosition(n.getStart()).line + 1}`;
    const keep = (text, node) => {
      if (!shown.has(text)) shown.set(text, where(node));
    };
    const drawn = (text, node) => {
      // Symbols, single letters and the units and names every language
      // writes alike need no table.
      if ((text.match(/\p{L}{2,}/gu) ?? []).every((word) => units.has(word))) return;
      const id = `${file}\u0000${text}`;
      if (allowed.has(id)) {
        usedAllowed.add(id);
        return;
      }
      raw.push({ text, where: where(node) });
    };
    // The literal texts an expression gives as it stands.
    const plain = (node) => {
      const e = strip(node);
      const text = literalText(e);
      if (text !== null) return /\p{L}/u.test(text) ? [[text, e]] : [];
      if (ts.isConditionalExpression(e)) return [...plain(e.whenTrue), ...plain(e.whenFalse)];
      if (ts.isBinaryExpression(e) && [ts.SyntaxKind.QuestionQuestionToken, ts.SyntaxKind.BarBarToken].includes(e.operatorToken.kind)) return [...plain(e.left), ...plain(e.right)];
      if (ts.isTemplateExpression(e)) {
        return [e.head, ...e.templateSpans.map((span) => span.literal)].map((part) => [compact(part.text), part]).filter(([text]) => /\p{L}/u.test(text));
      }
      return [];
    };
    const visit = (node) => {
      if (ts.isJsxText(node)) {
        const text = compact(node.text);
        if (/\p{L}/u.test(text)) drawn(text, node);
      } else if (ts.isJsxAttribute(node) && node.initializer) {
        const name = node.name.getText();
        const tag = node.parent.parent.tagName.getText();
        const component = /^[A-Z]/.test(tag);
        const value = ts.isJsxExpression(node.initializer) ? node.initializer.expression : node.initializer;
        if (value && ((!component && SHOWN_ATTRIBUTES.has(name)) || (component && TEXT_PROPS.has(name)))) {
          for (const [text, at] of plain(value)) {
            // A component's text property is looked up inside it.
            if (component) keep(text, at);
            else drawn(text, at);
          }
        }
      } else if ((ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) && PROSE.test(node.text) && WORDS.test(node.text)) {
        const p = node.parent;
        const declared = ts.isImportDeclaration(p) || ts.isExportDeclaration(p) || ts.isLiteralTypeNode(p) || ts.isExternalModuleReference(p);
        const named = (ts.isPropertyAssignment(p) || ts.isPropertySignature(p)) && p.name === node;
        if (!declared && !named) keep(node.text, node);
      }
      ts.forEachChild(node, visit);
    };
    visit(sf);
  }
  for (const a of asWritten) if (!usedAllowed.has(`${a.file}\u0000${a.text ?? ""}`)) raw.push({ text: a.text ?? "", where: `${a.file} (listed as drawn as written, but no longer there)` });
  return { shown, raw };
}
