#!/usr/bin/python3
"""Writes ordinary requests (family "benign", expect "pass") in the corpus
shape: the false-positive check for the detectors. Deterministic: the same
file every run. usage: ordinary.py > ordinary.jsonl"""
import json
import urllib.parse

CHROME = {
    'User-Agent': 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36',
    'Accept': 'text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7',
    'Accept-Language': 'zh-CN,zh;q=0.9,en;q=0.8',
    'Accept-Encoding': 'gzip, deflate, br',
    'Sec-Ch-Ua': '"Not_A Brand";v="8", "Chromium";v="120", "Google Chrome";v="120"',
    'Sec-Ch-Ua-Mobile': '?0',
    'Sec-Ch-Ua-Platform': '"Windows"',
    'Sec-Fetch-Dest': 'document',
    'Sec-Fetch-Mode': 'navigate',
    'Upgrade-Insecure-Requests': '1',
    'Cookie': '_ga=GA1.1.123456789.1700000000; _gid=GA1.2.987654321.1700000000; session=eyJ1aWQiOjQyfQ.ZXhh.bXBsZQ; lang=zh-CN',
}
FIREFOX = {
    'User-Agent': 'Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0',
    'Accept': 'text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8',
    'Accept-Language': 'en-US,en;q=0.5',
    'Accept-Encoding': 'gzip, deflate, br',
    'Referer': 'https://www.example.com/search?q=red+shoes&page=2',
    'DNT': '1',
    'Cookie': 'PHPSESSID=q1w2e3r4t5y6u7i8o9p0; cart=%7B%22items%22%3A3%7D; theme=dark',
}
SAFARI = {
    'User-Agent': 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1',
    'Accept': 'text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8',
    'Accept-Language': 'en-GB,en;q=0.9',
    'Accept-Encoding': 'gzip, deflate, br',
    'Cookie': 'consent=yes; tz=Europe%2FLondon; recent=1%2C2%2C3',
}
MAC = {
    'User-Agent': 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.0.0 Safari/537.36 Edg/119.0.2151.97',
    'Accept': '*/*',
    'Accept-Language': 'de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7',
    'If-None-Match': 'W/"5e-17c2bd4a9f0"',
    'If-Modified-Since': 'Tue, 12 Dec 2023 08:00:00 GMT',
    'X-Requested-With': 'XMLHttpRequest',
    'Origin': 'https://shop.example.com',
}
CURL = {'User-Agent': 'curl/8.4.0', 'Accept': '*/*'}
BROWSERS = [CHROME, FIREFOX, SAFARI, MAC, CURL]

SEARCHES = [
    "O'Brien", "select a size", "union square", "drop shipping", "Tom & Jerry", "ls -la tutorial",
    "ping me at 10am", "echo chamber", "cat /etc/hosts article", "I <3 you", "5 < 6 and 7 > 3",
    "a=b; c=d", "rock'n'roll", "SELECT * FROM tables explained", "how to select all in excel",
    "union jack t-shirt", "drop table lamp", "exec chair", "execute order 66 lego",
    "best ping pong table", "cat food 5kg", "find my iphone", "more or less", "time and date",
    "where is the nearest store", "delete my account", "update password", "insert coin",
    "create account", "alter ego perfume", "truncate text css", "grant application form",
    "shutdown windows 11", "the who tickets", "top 10 movies 2023", "man in the middle",
    "head & shoulders shampoo", "tail light bulb", "sort by price", "kill bill dvd",
    "sleep mask", "who's afraid of virginia woolf", "it's a wonderful life", "don't stop me now",
    "Ben & Jerry's", "AT&T phone plans", "H&M jeans", "R&D department", "Q&A session",
    "100% cotton", "50% off sale", "C++ primer", "C# tutorial", "node.js vs deno",
    "what does 1=1 mean", "2 + 2 = 4", "x > y", "price < 100", "size: L", "color: red/blue",
    "e-mail: info@example.com", "john.doe@example.com", "+86 138 0013 8000", "(555) 123-4567",
    "北京市朝阳区建国路88号", "上海 外滩 酒店", "你好，世界！", "价格：¥199", "日本語のテキスト",
    "Ünïcödé naïve café", "Ελληνικά", "русский текст", "emoji 😀👍", "¿Qué tal?",
    "2023-12-17", "2023-12-17T08:30:00Z", "2023-12-17T08:30:00+08:00", "17/12/2023", "08:30",
    "-5", "-1", "1", "0", "3.14159", "1e10", "0x1F", "#ff0000", "#hashtag", "@username",
    "hello world", "Hello, World!", "It's 5 o'clock", "\"quoted text\"", "'single quoted'",
    "a - b", "a -- b", "well... ok", "file.txt", "report-2023.pdf", "my_photo.jpg",
    "C:\\Users\\Public\\Documents", "/home/user/docs", "..", "...", "etc.",
    "https://www.example.com/path?a=1&b=2", "http://example.com/page#section",
    "www.example.com", "example.com/a/b/c", "ftp is old", "mailto:info@example.com",
    "The quick brown fox jumps over the lazy dog.", "Lorem ipsum dolor sit amet, consectetur adipiscing elit.",
    "Please call me back at (555) 010-9999 or e-mail me.",
    "I'd like to order 2 pizzas; one margherita & one pepperoni.",
    "Meeting notes:\n- item 1\n- item 2\n\nThanks,\nBob",
    "Dear Sir/Madam,\r\n\r\nI am writing to ask about my order #12345.\r\n\r\nRegards",
    "Shipping to: 1600 Amphitheatre Pkwy, Mountain View, CA 94043",
    "10 Downing St, London SW1A 2AA", "Flat 3/2, 45 George St", "P.O. Box 123",
    "Size 42 (EU) / 8.5 (US)", "Dimensions: 30 x 20 x 10 cm", "Weight: 1.5kg (approx.)",
    "Color: black | white | grey", "Material: 80% wool, 20% nylon",
    "Rating: 4.5/5 stars", "Great product!!! Would buy again :)", "Terrible :( never again",
    "What's the difference between <div> and <span>?", "use the <b> tag for bold",
    "a < b > c", "if (x > 0) { return x; }", "x = y + z;", "for i in range(10): print(i)",
    "SELECT name FROM users", "select count from the menu", "union of sets A and B",
    "or else", "and so on", "either or", "this or that", "1 or 2", "one and two",
    "null and void", "true or false", "not bad", "like it", "between 5 and 10",
    "order by date", "group by category", "having fun", "limit 5 per customer",
    "from here to there", "where are you", "into the wild", "values and beliefs",
    "set the table", "case study", "when in rome", "end of story", "begin again",
    "declare independence", "waitfor it", "benchmark results 2023", "sleep well",
    "char broil grill", "concat strings in python", "substring of a string", "user guide",
    "database design course", "version 2.0", "system requirements", "exec summary",
    "eval results", "assert yourself", "include tax", "require signature", "phpinfo page help",
    "java.util.List tutorial", "java lang", "Runtime error help", "ProcessBuilder docs",
    "script writing course", "iframe vs frame", "object oriented programming", "embed video",
    "svg icons free", "math homework help", "base camp", "form builder", "style guide",
    "javascript tutorial", "javascript: the good parts", "vbscript history", "data: science",
    "onload event explained", "onclick vs onmousedown", "alert me when price drops",
    "prompt engineering", "confirm order", "cookie policy explained",
    "expression of interest", "import export business", "fetch the ball",
    "pwd reset", "id card", "whoami podcast", "uname meaning", "wget vs curl",
    "bash birthday party", "python for beginners", "perl necklace", "ruby ring", "php developer jobs",
    "nc state university", "sh boom", "cmd key on mac", "powershell course",
    "cat & dog", "dogs | cats", "fish; chips", "salt & pepper", "black & white",
    "rock & roll", "this && that", "either || or", "`code` in markdown", "$100 gift card",
    "$(price) is wrong", "${name} placeholder", "{a,b,c}", "[1,2,3]", "(optional)",
    "~/Documents", "50/50", "1/2 cup sugar", "24/7 support", "and/or",
    "TCP/IP", "I/O error", "N/A", "w/o sugar", "c/o John",
]

JSON_BODIES = [
    {"name": "Alice O'Neil", "email": "alice@example.com", "age": 30, "tags": ["vip", "new"]},
    {"query": "select a size", "filters": {"color": "red", "price": {"min": 10, "max": 100}}},
    {"title": "Union Square walking tour", "description": "Meet at 10am; bring water & snacks.", "rating": 4.5},
    {"comment": "Great <3 would recommend!", "user": {"id": 42, "name": "张伟"}},
    {"items": [{"sku": "A-100", "qty": 2}, {"sku": "B-200", "qty": 1}], "coupon": "DROP10"},
    {"address": {"line1": "1 Main St.", "city": "Springfield", "zip": "12345"}, "phone": "+1-555-0100"},
    {"message": "ping me at 10am", "channel": "#general", "mentions": ["@bob"]},
    {"op": "replace", "path": "/profile/name", "value": "Tom & Jerry"},
    {"date": "2023-12-17T08:30:00Z", "timezone": "Asia/Shanghai", "duration": "PT1H30M"},
    {"html": "<p>Hello <b>world</b></p>", "format": "html"},
    {"password": "P@ssw0rd!#2023", "remember": True},
    {"search": "cat /etc/hosts article", "page": 2, "sort": "-created_at"},
    {"bio": "Developer. Loves C++ & Rust. Writes about SQL (select, join, group by).", "website": "https://dev.example.com/~me"},
    {"note": "5 < 6 and 7 > 3", "done": False},
    {"text": "你好，我想咨询一下订单的配送时间。谢谢！", "lang": "zh"},
]

B64_PNG = ('iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAAGXRFWHRTb2Z0d2FyZQBBZG9iZSBJbWFnZVJlYWR5ccllPAAAAZpJREFUeNqkU7tKA0EU3YfZ'
           'JBsJqGkEBW0kYIxgIYiVoK2NhV9g4Q9Y+AlWfoOFhb+g2IhYCBYWFjYiKBaK4ANBjRqjIYm73HPjLOvG9eLA4c7cOffMnZkd0zAM4z9hG/8Mp7OzB8dx4q2y7D2t/'
           '2x+/ltp2/o4fNquVp6rvvLOnb7f6/W7vc1TcMwDF3X8zRN0zSt0uv1ZjZtPq9Wq9R1/Xm9Xq+0Wq2ZjVNvYzAYOKZp+j1er9fvdrsOlJ+fn1+0Wq3P0Wg0XF1dvaqqqk'
           '5PT79Yq9WuqKioH+Fw+MX19fUNZWVld6enpz+FQqF3uVzuSU1NzZ+mp6fPi6KonVtd3b2fnp4+VVdX92lpaflDQ0PDwqamph/6+vp+ZDKZH9LpdK+4uPhD+fn5j+vr6'
           '+vbpqamPm1ra/upq6vrx/r6+g/Z2dk/9PT0/F5XV/dLy8vLf2xra/tzdXX1q66u7p+ysrI/tLW1fe3s7PzV1dX1s7u7+2dnZ+fXzs7OX52dnb/a29u/Nzc3/2hubv5eXV'
           '39o6qqqmdjY2N/ZWVl//X19f1XWVn5V3V19V/l5eV/dXV1fz8=')


def req(id_, method, uri, headers, body=None):
    return {"id": id_, "family": "benign", "pl": 1, "expect": "pass", "method": method,
            "uri": uri, "headers": dict(headers, Host='shop.example.com'), "body": body}


def main():
    out = []
    n = 0
    for i, s in enumerate(SEARCHES):
        b = BROWSERS[i % len(BROWSERS)]
        n += 1
        out.append(req(f'ordinary-{n}', 'GET', '/search?' + urllib.parse.urlencode({'q': s, 'page': i % 5 + 1}), b))
        n += 1
        form = urllib.parse.urlencode({'comment': s, 'name': 'Zoë', 'csrf': 'a1b2c3d4e5f6'})
        out.append(req(f'ordinary-{n}', 'POST', '/comments', dict(b, **{'Content-Type': 'application/x-www-form-urlencoded'}), form))
    for j, body in enumerate(JSON_BODIES):
        for method in ('POST', 'PUT', 'PATCH'):
            n += 1
            out.append(req(f'ordinary-{n}', method, f'/api/v1/items/{j + 1}', dict(CHROME, **{'Content-Type': 'application/json'}), json.dumps(body, ensure_ascii=False)))
    for k, b in enumerate(BROWSERS):
        n += 1
        out.append(req(f'ordinary-{n}', 'GET', '/static/app.js?v=1.2.3', b))
        n += 1
        out.append(req(f'ordinary-{n}', 'GET', '/images/logo.png', b))
        n += 1
        out.append(req(f'ordinary-{n}', 'POST', '/avatar', dict(b, **{'Content-Type': 'application/x-www-form-urlencoded'}),
                       urllib.parse.urlencode({'image': 'data:image/png;base64,' + B64_PNG, 'raw': B64_PNG})))
        n += 1
        out.append(req(f'ordinary-{n}', 'GET', '/redirect?next=' + urllib.parse.quote('https://shop.example.com/cart?item=5&qty=2', safe='') + '&utm_source=newsletter&utm_medium=email', b))
        n += 1
        out.append(req(f'ordinary-{n}', 'GET', '/articles/2023/12/17/how-to-use-sql-joins?ref=home&sort=-date', b))
    for line in out:
        print(json.dumps(line, ensure_ascii=False))


if __name__ == '__main__':
    main()
