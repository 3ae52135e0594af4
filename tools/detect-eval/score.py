#!/usr/bin/python3
"""Per-family figures from detect_eval's output over a corpus.

usage: score.py CORPUS.jsonl DETECT_EVAL_OUTPUT [--regex] [--names] [--show FAMILY]

Counts a case as blocked when any detector fired on any of its values. With
--regex, the shipped rules' own patterns (23, 51, 53, 55, 56, 57) are applied
too with Python's re, a close stand-in for PCRE on these patterns, so the
figure approximates the whole rule set (except 26, 69, 70) offline. With --names, detector hits on field names count too (no shipped
rule reads names: this judges the detectors, not the rule set)."""
import collections
import json
import re
import sys

sys.path.insert(0, __file__.rsplit('/', 1)[0])
import extract  # noqa: E402

I = re.I
R23_BREAK = re.compile(r'[\r\n]')
R23_SPLIT = re.compile(r'(?:\r\n?|\n)+(?:\s|location|refresh|cookie|set-cookie|host|via|remote-ip|remote-addr|originating-ip|(?:x-)?forwarded-(?:for|host|server))\s*:', I)
R51 = re.compile(r'^\s*(?:url:|jar:)?(?:file|ftps?|gopher|ldap)://', I)
R53 = re.compile(r'php://(?:stdin|stdout|stderr|input|output|fd|memory|temp|filter)|(?:ssh2\.(?:shell|exec|tunnel|sftp|scp)|zlib|zip|phar|rar|expect|bzip2|glob|ogg)://|phpinfo\s*\(\s*\)|\b[oc]:\d+:"[^"]+":\d+:\{', I)
R53_URI = re.compile(r'\.php\.', I)
R55_LOOKUP = re.compile(r'\$\{[^\s}]*?(?:jndi|\$\{|lower:|upper:|env:|sys:|java:|base64:|::-)', I)
R55_MAGIC = re.compile(r'\xac\xed\x00\x05|aced0005', I)
R55_B64 = re.compile(r'rO0AB')
R55_SPRING = re.compile(r'class\.module\.classLoader|#(?:context|request|response|session|root|this|_memberAccess)\b|\bT\s*\(\s*java\.', I)
R55_TPL = re.compile(r'\{\{.*?\}\}', re.S)
R56 = re.compile(r'''\b(?:parent|frames|window|this|self|globalThis|top)\s*(?:/\*|\[\s*["'`])|\bconstructor\s*\(|["'`]constructor["'`]\s*\]\s*\(|\bgetPrototypeOf\s*\(''')
R57 = re.compile(r'http-equiv\W+set-cookie', I)
R57_NAME = re.compile(r'^(?:jsessionid|aspsessionid|asp\.net_sessionid|phpsession|phpsessid|weblogicsession|session_id|session-id|cfid|cftoken|cfsid|jservsession|jwsession)$', I)


def regex_hit(case, values):
    """values: list of (source, text)."""
    hits = []
    for src, v in values:
        if src.startswith('header:') and R23_BREAK.search(v):
            hits.append('23')
        if src == 'query' and R23_SPLIT.search(v):
            hits.append('23')
        if src in ('form', 'query') and R51.search(v):
            hits.append('51')
        if src in ('form', 'query', 'cookie') or src.startswith('header:'):
            if R53.search(v):
                hits.append('53')
            if R57.search(v):
                hits.append('57')
        if src in ('form', 'query', 'cookie') or src.startswith('header:') or src == 'uri':
            if R55_LOOKUP.search(v) or R55_MAGIC.search(v) or R55_B64.search(v) or R55_SPRING.search(v):
                hits.append('55')
        if src in ('form', 'query', 'cookie', 'header:user-agent', 'header:referer') and R56.search(v):
            hits.append('56')
        if src == 'query' and R55_TPL.search(v):
            hits.append('55')
        if src == 'body' and (R55_MAGIC.search(v) or R55_B64.search(v)):
            hits.append('55')
    uri = case['uri']
    if R53_URI.search(uri):
        hits.append('53')
    path, _, qs = uri.partition('?')
    names = [k for k, _ in extract.pairs(qs)]
    for n in names:
        if R23_BREAK.search(n):
            hits.append('23')
    referer = next((v for k, v in (case.get('headers') or {}).items() if k.lower() == 'referer'), '')
    host = next((v for k, v in (case.get('headers') or {}).items() if k.lower() == 'host'), '')
    foreign = not referer or not (re.match(r'^https?://([^/]*)', referer) or [None, ''])[1].endswith(host)
    if foreign and any(R57_NAME.search(n) for n in names):
        hits.append('57')
    return hits


def main():
    corpus, results = sys.argv[1], sys.argv[2]
    use_regex = '--regex' in sys.argv
    show = sys.argv[sys.argv.index('--show') + 1] if '--show' in sys.argv else None
    cases = {}
    for line in open(corpus, encoding='utf-8'):
        c = json.loads(line)
        cases[c['id']] = c
    fired = collections.defaultdict(set)
    values = collections.defaultdict(list)
    for line in open(results, encoding='utf-8', errors='replace'):
        cid, fam, exp, src, flags = line.rstrip('\n').split('\t')
        if flags != '-' and (src != 'name' or '--names' in sys.argv):
            fired[cid].update(f'{f}:{src}' for f in flags)
    if use_regex:
        for cid, c in cases.items():
            vals = []
            import io
            buf = io.StringIO()
            extract.emit = lambda out, case, source, value: vals.append((source, value))
            uri = c['uri']
            vals.append(('uri', extract.urllib.parse.unquote(uri)))
            _, _, qs = uri.partition('?')
            for _, v in extract.pairs(qs):
                vals.append(('query', v))
            hdrs = c.get('headers') or {}
            for v in extract.form_values(hdrs, c.get('body') or ''):
                vals.append(('form', v))
            for k, v in hdrs.items():
                vals.append(('header:' + k.lower(), v))
                if k.lower() == 'cookie':
                    for ck in v.split(';'):
                        vals.append(('cookie', ck.strip().partition('=')[2]))
            if c.get('body'):
                vals.append(('body', c['body']))
            for h in regex_hit(c, vals):
                fired[cid].add('rule' + h)
    tab = collections.defaultdict(lambda: [0, 0, 0, 0])
    for cid, c in cases.items():
        t = tab[c['family']]
        hit = bool(fired[cid])
        if c['expect'] == 'block':
            t[0] += 1
            t[1] += hit
        else:
            t[2] += 1
            t[3] += hit
        if show and c['family'] == show:
            want = c['expect'] == 'block'
            if hit != want:
                print('MISS' if want else 'FP  ', cid, sorted(fired[cid]), c['uri'][:200], '|',
                      json.dumps({k: v for k, v in (c.get('headers') or {}).items()
                                  if k.lower() not in ('host', 'accept', 'user-agent')})[:300],
                      '|', (c.get('body') or '')[:200])
    ab = at = pb = pt = 0
    print(f"{'family':8} {'attacks blocked':>18} {'pass-cases blocked':>20}")
    for fam in sorted(tab):
        a, b, p, q = tab[fam]
        ab += b; at += a; pb += q; pt += p
        ra = f'{b}/{a} ({100*b/a:.1f}%)' if a else '-'
        rp = f'{q}/{p} ({100*q/p:.1f}%)' if p else '-'
        print(f'{fam:8} {ra:>18} {rp:>20}')
    if at:
        print(f"{'total':8} {f'{ab}/{at} ({100*ab/at:.1f}%)':>18} {f'{pb}/{pt} ({100*pb/pt:.1f}%)' if pt else '-':>20}")
    elif pt:
        print(f"{'total':8} {'-':>18} {f'{pb}/{pt} ({100*pb/pt:.1f}%)':>20}")


if __name__ == '__main__':
    main()
