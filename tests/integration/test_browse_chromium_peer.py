"""A directory listing from `quarn run` with `file_server browse`, loaded in headless
Chromium: the page shows every entry by its name, names holding markup, ampersands and
quotes come out as text (no element, attribute or script of theirs reaches the page),
their links lead back to the files, and the page draws."""
import html.parser
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

import quarntest
from quarntest import BIN, curl, free_port, read_text, run_tests, stop_process, wait_port

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser") or "chromium"
quarntest.require(os.path.basename(CHROMIUM), "curl")

# Names that break a page which pastes them in unescaped.
NAMES = [
    "a<b>.txt",
    "x&y.txt",
    "q\"uote'.txt",
    "<img src=x onerror=document.title='pwned'>.txt",
    "plain.txt",
]
DIRECTORY = "sub <i>dir & co"


class Page(html.parser.HTMLParser):
    """The elements and text of a serialised DOM."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.texts, self.hrefs, self.attrs = [], [], [], []
        self.entry_tags = set()  # the elements inside the table of entries
        self._in_script = False
        self._in_entries = False

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if self._in_entries:
            self.entry_tags.add(tag)
        if tag == "tbody":
            self._in_entries = True
        self.attrs.extend(attrs)
        self._in_script = tag in ("script", "style")
        for k, v in attrs:
            if tag == "a" and k == "href" and v is not None:
                self.hrefs.append(v)

    def handle_endtag(self, tag):
        self._in_script = False
        if tag == "tbody":
            self._in_entries = False

    def handle_data(self, data):
        if not self._in_script and data.strip():
            self.texts.append(data.strip())


class BrowseChromiumTest(unittest.TestCase):
    def setUp(self):
        self.dir = quarntest.temp_dir(self, "quarn-browse-chromium-")
        self.site = os.path.join(self.dir, "site", "files")
        os.makedirs(os.path.join(self.site, DIRECTORY))
        for name in NAMES:
            with open(os.path.join(self.site, name), "w") as f:
                f.write("content of " + name)
        self.port = free_port()
        quarnfile = os.path.join(self.dir, "Quarnfile")
        with open(quarnfile, "w") as f:
            f.write("{\n\tadmin off\n}\n\nhttp://127.0.0.1:%d {\n\troot * %s\n\tfile_server browse\n}\n"
                    % (self.port, os.path.join(self.dir, "site")))
        log = os.path.join(self.dir, "quarn.log")
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "cfg"),
                   XDG_DATA_HOME=os.path.join(self.dir, "data"))
        with open(log, "wb") as lf:
            proc = subprocess.Popen([BIN, "run", "--config", quarnfile], env=env, stdin=subprocess.DEVNULL,
                                    stdout=lf, stderr=lf, cwd=self.dir)
        self.addCleanup(stop_process, proc)
        self.assertTrue(wait_port(self.port), read_text(log))

    def chromium(self, *args):
        profile = tempfile.mkdtemp(prefix="profile-", dir=self.dir)
        cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
               "--no-first-run", "--user-data-dir=" + profile, *args]
        return subprocess.run(cmd, capture_output=True, timeout=120, cwd=self.dir)

    def test_listing_in_a_browser(self):
        url = "http://127.0.0.1:%d/files/" % self.port
        out = self.chromium("--dump-dom", url)
        self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace")[-2000:])
        dom = out.stdout.decode()
        page = Page()
        page.feed(dom)

        # Every entry shows up as text, spelt as it is on disk (a folder with a slash).
        for name in NAMES + [DIRECTORY + "/"]:
            self.assertIn(name, page.texts, "%r not shown; texts: %r" % (name, page.texts))
        # The names made no element, attribute or script of their own: the markup in
        # them stayed text and the handler never ran.
        self.assertIn("a", page.entry_tags)
        self.assertLessEqual(page.entry_tags, {"tr", "td", "a", "span", "time", "br", "meter"})
        self.assertNotIn("img", page.tags)
        self.assertFalse([a for a in page.attrs if a[0] == "onerror"], page.attrs)
        self.assertIn("<title>files</title>", dom)
        self.assertNotIn("<title>pwned", dom)

        # Each entry's link, resolved as the browser does, points at the entry itself.
        targets = {urllib.parse.unquote(urllib.parse.urlsplit(urllib.parse.urljoin(url, h)).path)
                   for h in page.hrefs}
        for name in NAMES:
            self.assertIn("/files/" + name, targets)
        self.assertIn("/files/" + DIRECTORY + "/", targets)
        # And the server hands out the file behind such a link.
        link = next(h for h in page.hrefs
                    if urllib.parse.unquote(urllib.parse.urljoin(url, h)).endswith("/x&y.txt"))
        status, _, body = curl(self.port, urllib.parse.urlsplit(urllib.parse.urljoin(url, link)).path)
        self.assertEqual((status, body), (200, "content of x&y.txt"))

        # The page draws: a screenshot of it is a real, non-blank PNG.
        shot = os.path.join(self.dir, "listing.png")
        out = self.chromium("--screenshot=" + shot, "--window-size=1024,768", "--hide-scrollbars", url)
        self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace")[-2000:])
        with open(shot, "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        # A blank 1024x768 page compresses to a few kilobytes at most; text and icons
        # make it larger.
        self.assertGreater(len(png), 8000)


if __name__ == "__main__":
    run_tests()
