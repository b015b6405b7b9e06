#!/usr/bin/env bash
# The page's share of one upload page, run by the script engine of the desktop
# program's web view (JavaScriptCore from WebKitGTK) with its JIT compilers off,
# as the program runs the page. By hand, from web/:
#
#   bench/page-in-webview-engine.sh
#
# Bundles bench/jsc_page_entry.ts, builds a small runner against the system's
# javascriptcoregtk-4.1 and prints the medians the entry measures.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# (Its notes on import.meta, read as an empty object in a plain script, are the point.)
npx rolldown bench/jsc_page_entry.ts --format iife --file "$work/page.js" >"$work/bundle.log" 2>&1 ||
  { cat "$work/bundle.log" >&2; exit 1; }
# The bundle has no import.meta: the page's build values read as unset.
sed -i 's/({})\.env\./({env:{}}).env./g; s/{}\.env\./({env:{}}).env./g' "$work/page.js"
echo ';globalThis.result' >>"$work/page.js"

cat >"$work/run.c" <<'C'
#include <jsc/jsc.h>
#include <stdio.h>
int main(int argc, char** argv) {
    gchar* script = NULL;
    gsize length = 0;
    if (argc < 2 || !g_file_get_contents(argv[1], &script, &length, NULL)) return 2;
    JSCContext* context = jsc_context_new();
    JSCValue* value = jsc_context_evaluate(context, script, (gssize)length);
    JSCException* exception = jsc_context_get_exception(context);
    if (exception) {
        fprintf(stderr, "%s\n", jsc_exception_report(exception));
        return 1;
    }
    printf("%s\n", jsc_value_to_string(value));
    return 0;
}
C
cc -O2 "$work/run.c" -o "$work/run" $(pkg-config --cflags --libs javascriptcoregtk-4.1)
JSC_useJIT=0 "$work/run" "$work/page.js"
