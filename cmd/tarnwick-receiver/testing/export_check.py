#!/usr/bin/env python3
"""Reads the receiver's exports back with Python's csv and json modules and
compares them with its listing API, page after page.

Usage: export_check.py PORT PASSWORD QUERY...
Each QUERY is a filter ("" or "&domain=x&status=error"). Exits 0 when every
export equals the listing, and 1 with the differences on standard error.
"""
import base64
import csv
import io
import json
import sys
import urllib.request

COLUMNS = ['id', 'domain', 'query_type', 'all_roots', 'client_ip', 'started_at', 'done_at', 'duration_ms',
           'status', 'error', 'result_count', 'summary', 'received_at']
TEXT_COLUMNS = {'id', 'domain', 'query_type', 'client_ip', 'status', 'error', 'summary'}
FORMULA_STARTS = ('=', '+', '-', '@', '\t', '\r')


def fetch(port, auth, target):
    req = urllib.request.Request(f'http://127.0.0.1:{port}{target}', headers={'Authorization': auth})
    with urllib.request.urlopen(req, timeout=120) as resp:
        return resp.headers, resp.read().decode('utf-8')


def listing(port, auth, query):
    items = []
    while True:
        _, body = fetch(port, auth, f'/admin/api/traversals?limit=200&offset={len(items)}{query}')
        page = json.loads(body)
        items += page['items']
        if not page['items'] or len(items) >= page['total']:
            return items


def expected_cell(item, key):
    value = item.get(key)
    if value is None:
        return ''
    if key == 'summary':
        value = json.dumps(value, separators=(',', ':'), ensure_ascii=False)
    elif isinstance(value, bool):
        value = 'true' if value else 'false'
    else:
        value = str(value)
    if key in TEXT_COLUMNS and value.startswith(FORMULA_STARTS):
        value = "'" + value
    return value


def same_cell(key, got, want):
    # The summary is compared as JSON: the listing escapes some characters that json.dumps keeps.
    if key == 'summary' and got and want:
        return json.loads(got) == json.loads(want)
    return got == want


def check(port, auth, query):
    problems = []
    items = listing(port, auth, query)
    headers, text = fetch(port, auth, f'/admin/api/export?format=csv{query}')
    if headers.get('Transfer-Encoding') != 'chunked':
        problems.append(f'csv{query}: Transfer-Encoding {headers.get("Transfer-Encoding")!r}')
    rows = list(csv.reader(io.StringIO(text, newline=''), strict=True))
    if not rows or rows[0] != COLUMNS:
        problems.append(f'csv{query}: header {rows[:1]!r}')
    if len(rows) - 1 != len(items):
        problems.append(f'csv{query}: {len(rows) - 1} rows, listing has {len(items)}')
    for row, item in zip(rows[1:], items):
        for key, got in zip(COLUMNS, row):
            want = expected_cell(item, key)
            if not same_cell(key, got, want):
                problems.append(f'csv{query}: {item["id"]!r} {key}: {got!r} != {want!r}')
    _, text = fetch(port, auth, f'/admin/api/export?format=ndjson{query}')
    lines = text.split('\n')
    if lines[-1] != '':
        problems.append(f'ndjson{query}: does not end with a line feed')
    records = [json.loads(line) for line in lines[:-1]]
    if records != items:
        problems.append(f'ndjson{query}: {len(records)} records differ from the listing\'s {len(items)}')
    return problems, len(items)


def main():
    port, password, queries = sys.argv[1], sys.argv[2], sys.argv[3:]
    auth = 'Basic ' + base64.b64encode(f'admin:{password}'.encode()).decode()
    problems = []
    for query in queries:
        found, count = check(port, auth, query)
        print(f'{query or "(no filter)"}: {count} rows', file=sys.stderr)
        problems += found
    for p in problems[:20]:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
