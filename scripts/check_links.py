#!/usr/bin/env python3
"""Checks that every link inside a generated HTML tree resolves.

Each href and src of every .html file that points inside the tree must name
an existing file and, with a #fragment, an id or name in that file. Links to
other sites (http:, https:, mailto:) and javascript: are not followed.
Usage: check_links.py HTML_DIR   (exit 1 and a list of the broken links)
"""

import html.parser
import os
import sys
import urllib.parse


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.links = []
        self.ids = set()

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if value is None:
                continue
            if name in ("href", "src"):
                self.links.append(value)
            elif name == "id" or (tag == "a" and name == "name"):
                self.ids.add(value)


def main() -> int:
    top = os.path.abspath(sys.argv[1])
    pages = {}
    for folder, _, files in os.walk(top):
        for f in files:
            if f.endswith(".html"):
                path = os.path.join(folder, f)
                p = Page()
                with open(path, encoding="utf-8", errors="replace") as fh:
                    p.feed(fh.read())
                pages[path] = p
    broken = []
    count = 0
    for path, page in sorted(pages.items()):
        for link in page.links:
            url = urllib.parse.urlsplit(link)
            if url.scheme or link.startswith("//"):
                continue
            count += 1
            target = path if not url.path else os.path.normpath(
                os.path.join(os.path.dirname(path), urllib.parse.unquote(url.path)))
            if not target.startswith(top + os.sep) and target != top:
                broken.append((path, link, "outside the reference"))
            elif not os.path.exists(target):
                broken.append((path, link, "no such file"))
            elif url.fragment and target in pages and url.fragment not in pages[target].ids:
                broken.append((path, link, "no such anchor"))
    for path, link, why in broken:
        print(f"{os.path.relpath(path, top)}: {link}: {why}")
    print(f"check_links: {len(pages)} pages, {count} links inside the reference, "
          f"{len(broken)} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
