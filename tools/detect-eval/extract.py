#!/usr/bin/python3
"""Splits corpus requests into the values the shipped rules hand to the
engine's detectors, one line per (case, source, value), for detect-eval.

Output lines: case-id TAB family TAB expect TAB source TAB hex(value), where
source is uri, query, form, cookie, header:<name>, body, or name (a query
or form field's name: no shipped rule reads names, so the scorer counts
them only when asked, to judge the detectors on payloads that land there). The request is
parsed the way the engine exposes it to rules: query and urlencoded form
values decoded once ('+' as space), JSON string values (nested too) as form
values, multipart parts as form values, cookies split on ';'."""
import json
import re
import sys
import urllib.parse


def pairs(qs):
    out = []
    for part in qs.split('&'):
        if not part:
            continue
        k, _, v = part.partition('=')
        out.append((urllib.parse.unquote_plus(k, errors='surrogateescape'),
                    urllib.parse.unquote_plus(v, errors='surrogateescape')))
    return out


def json_strings(node, out):
    if isinstance(node, dict):
        for k, v in node.items():
            out.append(str(k)) if False else None
            json_strings(v, out)
    elif isinstance(node, list):
        for v in node:
            json_strings(v, out)
    elif isinstance(node, str):
        out.append(node)
    elif node is not None:
        out.append(json.dumps(node))


def form_values(headers, body):
    if not body:
        return []
    ctype = ''
    for k, v in headers.items():
        if k.lower() == 'content-type':
            ctype = v
    vals = []
    if 'json' in ctype.lower():
        try:
            json_strings(json.loads(body), vals)
            return vals
        except ValueError:
            return []
    if 'multipart' in ctype.lower():
        m = re.search(r'boundary=("?)([^";]+)\1', ctype)
        if not m:
            return []
        for part in body.split('--' + m.group(2)):
            head, sep, content = part.partition('\r\n\r\n')
            if not sep:
                head, sep, content = part.partition('\n\n')
            if not sep or 'filename=' in head:
                continue
            vals.append(content.rstrip('\r\n'))
        return vals
    if 'xml' in ctype.lower():
        return []
    return [v for _, v in pairs(body)]


def form_names(headers, body):
    """Names of urlencoded fields: a body with no '=' is all name."""
    ctype = next((v for k, v in headers.items() if k.lower() == 'content-type'), '').lower()
    if not body or 'json' in ctype or 'multipart' in ctype or 'xml' in ctype:
        return []
    return [k for k, _ in pairs(body)]


def emit(out, case, source, value):
    b = value.encode('utf-8', errors='surrogateescape')
    out.write(f"{case['id']}\t{case['family']}\t{case['expect']}\t{source}\t{b.hex()}\n")


def main():
    out = sys.stdout
    for path in sys.argv[1:]:
        for line in open(path, encoding='utf-8'):
            case = json.loads(line)
            uri = case['uri']
            headers = case.get('headers') or {}
            body = case.get('body') or ''
            emit(out, case, 'uri', uri)
            path_part, _, qs = uri.partition('?')
            for _, v in pairs(qs):
                emit(out, case, 'query', v)
            for v in form_values(headers, body):
                emit(out, case, 'form', v)
            for v in form_names(headers, body):
                emit(out, case, 'name', v)
            for k, _ in pairs(qs):
                emit(out, case, 'name', k)
            for k, v in headers.items():
                emit(out, case, 'header:' + k.lower(), v)
                if k.lower() == 'cookie':
                    for c in v.split(';'):
                        _, _, cv = c.strip().partition('=')
                        emit(out, case, 'cookie', cv)
            if body:
                emit(out, case, 'body', body)


if __name__ == '__main__':
    main()
