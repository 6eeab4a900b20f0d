#!/usr/bin/env python3
"""vepod as a podcast client end to end: subscriptions, updates, OPML, downloads and failures
against the loopback server, each test with a database of its own. Nothing here reaches beyond
127.0.0.1, and nothing waits on a clock: a test that needs a transfer in flight waits for the
server to see the request.

usage: client_test.py PATH_TO_VEPOD [unittest arguments]
"""

import fcntl
import glob
import json
import os
import pathlib
import pty
import signal
import sqlite3
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import unittest
import urllib.parse
import xml.etree.ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback_server import LoopbackServer, MEDIA_SIZE, media_bytes  # noqa: E402

VEPOD = None
OK, FAILURE, USAGE, NETWORK, NOTHING, PARTIAL, INTERRUPTED = 0, 1, 2, 3, 4, 5, 130
# What a terminal acts on instead of showing: ESC, DEL, CSI, OSC, ST (C1) and a bidi override.
RAW_CONTROLS = ["\x1b", "\x7f", "\u009b", "\u009d", "\u009c", "\u202e"]


def rss(title, items):
    """A feed document; items are (title, guid, enclosure URL) of one day, 3 June 2024."""
    return ("<rss version='2.0'><channel><title>%s</title>%s</channel></rss>" % (title, "".join(
        "<item><title>%s</title><guid>%s</guid><pubDate>Mon, 03 Jun 2024 09:00:00 GMT</pubDate>"
        "<enclosure url='%s' type='audio/mpeg' length='%d'/></item>" % (t, g, u, MEDIA_SIZE)
        for t, g, u in items))).encode()


def environment(**extra):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update({"TZ": "UTC"}, **extra)
    return env


class Client(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = LoopbackServer().start()
        cls.base = cls.server.base

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.db = os.path.join(self.dir.name, "state", "vepod.db")
        del self.server.requests[:]
        self.server.version = 1  # each test starts from the podcast's first version
        self.server.documents.clear()

    def serve(self, path, body, content_type="application/rss+xml"):
        self.server.documents[path] = (content_type, body)
        return self.base + path

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def vepod(self, *args, code=OK, env=None):
        result = subprocess.run([VEPOD, "--db", self.db, *args], capture_output=True, text=True,
                                env=environment(**(env or {})), timeout=120)
        self.assertEqual(result.returncode, code,
                         "\nargs: %s\nstdout:\n%s\nstderr:\n%s" % (args, result.stdout,
                                                                    result.stderr))
        return result

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def subscribed(self):
        with sqlite3.connect(self.db) as db:
            return sorted(row[0] for row in db.execute("SELECT url FROM subscriptions"))

    def requests_to(self, path):
        return [headers for p, headers in self.server.requests if p == path]

    def test_failed_urls_are_each_named_once(self):
        b = self.base
        failing = {b + "/missing": "HTTP 404", b + "/error": "HTTP 500",
                   b + "/loop": "more than 20 redirects",
                   b + "/media/notes.txt": "no feed links found on the page",
                   "http://user:secret@127.0.0.1:1/feed?key=k": "127.0.0.1:1/feed?<redacted>",
                   # A feed the reader cannot read: the reader's own words.
                   self.serve("/cut.xml", b"<rss><channel><title>cut"): "unclosed element at line 1"}
        cases = [
            ([b + "/feed.xml"], OK, {}),
            ([b + "/feed.xml", *failing], PARTIAL, failing),
            # All failed: the library's code for the failure, still one line for each URL.
            ([b + "/missing", b + "/error"], NETWORK, {k: failing[k] for k in list(failing)[:2]}),
        ]
        for command in ["list", "validate", "stats"]:
            for urls, code, expected in cases:
                if command == "list" or code != NETWORK:
                    with self.subTest(command=command, urls=urls):
                        result = self.vepod(command, *urls, code=code)
                        lines = result.stderr.splitlines()
                        self.assertEqual(len(lines), len(expected), result.stderr)
                        for url, cause in expected.items():
                            shown = url.replace("user:secret@", "").split("?")[0]
                            self.assertTrue(any(shown in l and cause in l for l in lines),
                                            (url, cause, lines))
                        self.assertNotIn("secret", result.stderr)

    def test_an_http_status_exits_alike_from_every_command(self):
        media = self.base + "/status/e.mp3"
        feed = ("<rss><channel><title>Status</title><item><title>E</title><guid>s1</guid>"
                "<enclosure url='%s' type='audio/mpeg'/></item></channel></rss>" % media).encode()
        self.addCleanup(self.server.answers.clear)
        self.server.answers["/status/feed.xml"] = (200, "application/rss+xml", feed)
        url = self.base + "/status/feed.xml"
        self.vepod("subscribe", url)
        for status, code in [(400, NOTHING), (404, NOTHING), (403, NETWORK), (503, NETWORK)]:
            with self.subTest(status=status):
                # The media refused: a download's failure.
                self.server.answers["/status/feed.xml"] = (200, "application/rss+xml", feed)
                self.server.answers["/status/e.mp3"] = (status, "text/plain", b"refused")
                failed = self.vepod("download", "1.1", "-o", self.path("out"), code=code)
                self.assertIn("HTTP %d" % status, failed.stderr)
                # The feed refused: the library's failure, and the update's.
                self.server.answers["/status/feed.xml"] = (status, "text/plain", b"refused")
                for args in [["list", "--max-age", "0", url], ["update", "--max-age", "0"]]:
                    failed = self.vepod(*args, code=code)
                    self.assertIn("HTTP %d" % status, failed.stderr)

    def test_subscribe_export_import_round_trip(self):
        out = self.vepod("subscribe", self.base + "/page.html", self.base + "/podcast.xml")
        self.assertIn("subscribed: Loopback Radio", out.stdout)
        urls = [self.base + p for p in ["/dated.xml", "/feed.xml", "/podcast.xml"]]
        self.assertEqual(self.subscribed(), urls)
        with sqlite3.connect(self.db) as db:
            db.execute("UPDATE subscriptions SET title = 'Tom & Jerry <live> \"1\"'"
                       " WHERE url LIKE '%podcast.xml'")
        exported = self.path("out.opml")
        self.vepod("export", exported)
        first = self.db
        self.db = self.path("second.db")
        opml = open(exported).read()
        self.assertIn("Tom &amp; Jerry &lt;live", opml)
        self.assertIn('<opml version="2.0">', opml)
        self.vepod("import", exported)
        self.assertEqual(self.subscribed(), urls)
        with sqlite3.connect(self.db) as db:
            titles = [row[0] for row in db.execute("SELECT title FROM subscriptions")]
        self.assertIn('Tom & Jerry <live> "1"', titles)
        self.db = first
        self.assertIn("already subscribed", self.vepod("subscribe", self.base + "/feed.xml").stdout)
        # What XML cannot hold, stored by an earlier version or planted, never breaks the export.
        with sqlite3.connect(self.db) as db:
            db.execute("UPDATE subscriptions SET title = CAST(? AS TEXT) WHERE url LIKE '%feed.xml'",
                       (b"bad \xef\xbf\xbf \xef\xbf\xbe \xed\xa0\x80 \xff \x01 end",))
        root = xml.etree.ElementTree.fromstring(self.vepod("export").stdout.encode())
        self.assertIn("bad \ufffd \ufffd \ufffd", root.find(".//outline[@xmlUrl='%s/feed.xml']"
                                                         % self.base).get("title"))

    def test_import_reads_nested_outlines_and_skips_what_it_cannot_use(self):
        nested = self.write("nested.opml", """<?xml version="1.0"?>
<opml version="2.0"><head/><body>
  <outline text="News"><outline text="Deep">
    <outline type="rss" text="One" xmlUrl="%s/feed.xml"/></outline>
    <outline type="rss" text="Again" xmlUrl="%s/feed.xml"/>
    <outline type="rss" text="Gopher" xmlUrl="gopher://example.com/feed"/>
  </outline>
  <outline type="rss" title="Two" xmlUrl="%s/dated.xml"/>
</body></opml>""" % (self.base, self.base, self.base))
        result = self.vepod("import", nested)
        self.assertEqual(self.subscribed(), [self.base + "/dated.xml", self.base + "/feed.xml"])
        self.assertEqual(len(result.stderr.splitlines()), 2, result.stderr)
        self.assertIn("already subscribed", result.stderr)
        self.assertIn("'Gopher': its URL is not an absolute http(s) URL", result.stderr)
        broken = self.write("broken.opml", open(nested).read().replace("</body>", ""))
        self.vepod("unsubscribe", "1", "2")
        self.vepod("import", broken, code=1)
        self.assertEqual(self.subscribed(), [])

    def test_import_reads_opml_as_people_write_it(self):
        b = self.base
        written = self.write("hand.opml", """<?xml version="1.0"?>
<OPML version="1.0"><BODY>
  <OUTLINE TEXT="Apple" XMLURL="itpc://127.0.0.1:%s/feed.xml"/>
  <outline text="Again, shouted" xmlurl="  HTTP://127.0.0.1:%s/feed.xml  "/>
  <outline text="Feed scheme" xmlUrl="feed:%s/dated.xml"/>
  <outline text="Cast" xmlUrl="pcast://127.0.0.1:%s/podcast.xml"/>
  <outline text="Nothing" xmlUrl="podcast://"/>
</BODY></OPML>""" % (self.server.server_address[1], self.server.server_address[1], b,
                     self.server.server_address[1]))
        result = self.vepod("import", written)
        self.assertEqual(self.subscribed(), [b + p for p in ["/dated.xml", "/feed.xml",
                                                              "/podcast.xml"]])
        # Nothing new: nothing for 'vepod update' to fetch either.
        again = self.vepod("import", written)
        self.assertIn("imported 0 subscriptions (5 skipped)\n", again.stdout)
        self.assertIn("already subscribed", result.stderr)
        self.assertIn("skipped outline 'Nothing': its URL is not", result.stderr)
        # Standard input, and a parse error placed where an editor shows it.
        for text, code, said in [
                ('<opml><body><outline xmlUrl="%s/many/1.xml"/></body></opml>' % b, OK,
                 "imported 1 subscription (0 skipped)"),
                ('<opml>\n<body>\n  <outline xmlUrl="x"></body></opml>', 1,
                 "standard input: line 3, column 25: Start-end tags mismatch"),
        ]:
            with self.subTest(text=text):
                run = subprocess.run([VEPOD, "--db", self.db, "import", "-"], input=text,
                                     capture_output=True, text=True, env=environment())
                self.assertEqual(run.returncode, code, run.stderr)
                self.assertIn(said, run.stdout + run.stderr)

    DETAILED = """<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"
 xmlns:podcast="https://podcastindex.org/namespace/1.0"
 xmlns:content="http://purl.org/rss/1.0/modules/content/"
 xmlns:psc="http://podlove.org/simple-chapters"><channel><title>Harbor Lights</title>%s
<item><title>Fog Horns</title><guid>fog</guid><pubDate>Mon, 03 Jun 2024 09:00:00 GMT</pubDate>
<enclosure url="https://media.example.com/fog.mp3" type="audio/mpeg" length="52000000"/>
<link>https://harbor.example/fog</link><itunes:season>2</itunes:season>
<itunes:episode>315.5</itunes:episode><itunes:duration>1:02:03</itunes:duration>
<content:encoded><![CDATA[<p>We visit the <a href="https://harbor.example/map">old pier</a>.
</p><ul><li>tides</li><li>ropes</li></ul><script>alert(1)</script>]]></content:encoded>
<podcast:transcript url="https://harbor.example/fog.vtt" type="text/vtt" language="en"/>
<podcast:person role="host">Ann Example</podcast:person>
<psc:chapters version="1.2"><psc:chapter start="00:00:00" title="Intro"/>
<psc:chapter start="00:12:30.5" title="The pier"/></psc:chapters></item></channel></rss>"""

    def test_show_prints_an_episodes_details_and_notes(self):
        url = "https://feeds.example.com/harbor.rss"
        route = ["--offline", url + "=" + self.write("harbor.rss", self.DETAILED % "")]
        self.vepod("subscribe", *route, url)
        out = self.vepod("show", "1.1", *route).stdout
        for expected in ["Title        Fog Horns", "Feed         Harbor Lights", "Date         2024-06-03",
                         "Length       1:02:03", "Size         52.0 MB",
                         "Episode      season 2, episode 315.5",
                         "Link         https://harbor.example/fog",
                         "Chapters     0:00:00 Intro", "             0:12:30 The pier",
                         "Transcripts  https://harbor.example/fog.vtt (text/vtt, en)",
                         "People       Ann Example (host)",
                         "We visit the old pier <https://harbor.example/map>.\n\n"
                         "\u2022 tides\n\u2022 ropes\n"]:
            self.assertIn(expected, out)
        self.assertNotIn("alert", out)
        details = json.loads(self.vepod("show", "--json", "1.1", *route).stdout)
        self.assertEqual(details["persons"], [{"name": "Ann Example", "role": "host"}])
        self.vepod("show", "1.2", *route, code=NOTHING)
        self.vepod("show", "one", *route, code=USAGE)

    def test_show_lays_out_only_what_it_made_safe(self):
        url = "https://feeds.example.com/lines.rss"
        notes = " ".join(["word"] * 60)
        feed = self.write("lines.rss", (
            "<rss><channel><title>Lines</title><item><title>Real&#10;Media       "
            "http://evil.example/fake.mp3</title><guid>g</guid><enclosure url="
            "'https://media.example.com/real.mp3'/><description>%s</description></item>"
            "</channel></rss>" % notes))
        route = ["--offline", url + "=" + feed]
        self.vepod("subscribe", *route, url)
        out = self.vepod("show", "1.1", *route, env={"COLUMNS": ""}).stdout
        media = [line for line in out.splitlines() if line.startswith("Media")]
        self.assertEqual(media, ["Media      https://media.example.com/real.mp3"])
        # Into a pipe the notes wrap at COLUMNS, else at 80.
        notes_lines = lambda text: [l for l in text.split("\n\n", 1)[1].splitlines() if l]
        self.assertEqual(max(map(len, notes_lines(out))), 79)
        narrow = self.vepod("show", "1.1", *route, env={"COLUMNS": "30"}).stdout
        self.assertLessEqual(max(map(len, notes_lines(narrow))), 30)

    def test_a_feed_that_announces_its_new_url_moves_once_it_answers(self):
        old, new = "https://old.example.com/harbor.rss", "https://new.example.com/harbor.rss"
        moving = self.write("moving.rss", self.DETAILED % (
            "<itunes:new-feed-url>%s</itunes:new-feed-url>" % new))
        moved = self.write("moved.rss", self.DETAILED % "")
        self.vepod("subscribe", "--offline", old + "=" + moving, old)
        # The new URL does not answer yet: the subscription stays where it is.
        out = self.vepod("update", "--offline", old + "=" + moving).stdout
        self.assertNotIn("moved", out)
        self.assertEqual(self.subscribed(), [old])
        both = ["--offline", old + "=" + moving, "--offline", new + "=" + moved]
        out = self.vepod("update", *both).stdout
        self.assertIn("moved permanently: %s -> %s (the feed says so)" % (old, new), out)
        self.assertEqual(self.subscribed(), [new])
        self.assertNotIn("moved", self.vepod("update", *both).stdout)
        self.assertEqual(json.loads(self.vepod("episodes", "--json").stdout)[0]["ref"], "1.1")

    def test_moves_settle(self):
        def feed(title, guid, new_url=""):
            announce = "<itunes:new-feed-url>%s</itunes:new-feed-url>" % new_url if new_url else ""
            return ("<rss xmlns:itunes='http://www.itunes.com/dtds/podcast-1.0.dtd'><channel>"
                    "<title>%s</title>%s<item><title>E</title><guid>%s</guid><enclosure url="
                    "'%s/media/%s.mp3'/></item></channel></rss>" % (title, announce, guid,
                                                                     self.base, guid)).encode()
        # A feed moving onto one already followed, written another way, joins it.
        kept = self.serve("/mv/kept.xml", feed("Kept", "k"))
        for written in [self.base.replace("http://", "HTTP://") + "/mv/kept.xml",
                        self.base + "/mv/../mv/kept.xml#top"]:
            with self.subTest(written=written):
                self.db = self.path("merge-%d.db" % len(written))
                self.vepod("subscribe", kept)
                mover = self.serve("/mv/mover.xml", feed("Mover", "k", written))
                self.vepod("subscribe", mover)
                self.vepod("played", "2.1")
                out = self.vepod("update", "--max-age", "0").stdout
                self.assertIn("moved permanently: %s -> %s (the feed says so), merged into "
                              "subscription 1" % (mover, kept), out)
                self.assertEqual(self.subscribed(), [kept])
                [only] = json.loads(self.vepod("episodes", "--json").stdout)
                self.assertTrue(only["played"])
                self.assertNotIn("moved", self.vepod("update", "--max-age", "0").stdout)
        # Two feeds naming each other: one move, then the move back is ignored and said once.
        self.db = self.path("pingpong.db")
        a, b = self.base + "/mv/a.xml", self.base + "/mv/b.xml"
        self.serve("/mv/a.xml", feed("A", "a", b))
        self.serve("/mv/b.xml", feed("B", "a", a))
        self.vepod("subscribe", a)
        self.assertIn("moved permanently: %s -> %s" % (a, b),
                      self.vepod("update", "--max-age", "0").stdout)
        self.assertIn("move ignored: %s -> %s" % (b, a),
                      self.vepod("update", "--max-age", "0").stdout)
        self.assertNotIn("move", self.vepod("update", "--max-age", "0").stdout)
        self.assertEqual(self.subscribed(), [b])
        # An episode recorded before the move still shows, under the subscription's URL now.
        self.serve("/mv/b.xml", feed("B", "b"))
        self.vepod("update", "--max-age", "0")
        self.assertIn("Title", self.vepod("show", "1.1").stdout)

    def test_long_redirect_chains_are_followed(self):
        # Tracking prefixes in front of a host: 8 hops, for a feed and for its media.
        chain = "".join("/redirect/%d" % code for code in [301, 302, 307, 308] * 2)
        feed = self.write("tracked.rss", "<rss version='2.0'><channel><title>Tracked</title>"
                          "<item><title>Far</title><guid>far</guid><enclosure url='%s%s"
                          "/media/far.mp3' type='audio/mpeg'/></item></channel></rss>"
                          % (self.base, chain))
        self.assertIn("Loopback Radio", self.vepod("list", self.base + chain + "/feed.xml").stdout)
        url = "https://feeds.example.com/tracked.rss"
        self.vepod("subscribe", "--offline", url + "=" + feed, url)
        saved = self.vepod("download", "1.1", "-o", self.path("media")).stdout.strip()
        self.assertEqual(pathlib.Path(saved).read_bytes(), media_bytes("far.mp3"))

    def test_reading_commands_change_nothing_on_disk(self):
        self.db = self.path("not/yet/vepod.db")
        for args, code in [(["subscriptions"], NOTHING), (["episodes"], NOTHING),
                           (["export"], OK), (["config"], OK), (["show", "1.1"], NOTHING)]:
            with self.subTest(args=args):
                self.vepod(*args, code=code)
        self.assertFalse(os.path.exists(self.path("not")))
        self.db = self.write("broken.db", "not a database at all, " * 100)
        said = self.vepod("subscriptions", code=1).stderr
        self.assertIn(self.db + ": not a vepod database", said)
        self.assertIn("move it aside", said)

    @unittest.skipIf(os.geteuid() == 0, "root writes read-only files")
    def test_a_read_only_database_serves_the_reading_commands(self):
        self.vepod("subscribe", self.base + "/feed.xml")
        folder = os.path.dirname(self.db)
        for name in os.listdir(folder):
            os.chmod(os.path.join(folder, name), 0o444)
        os.chmod(folder, 0o555)
        self.addCleanup(os.chmod, folder, 0o755)
        self.assertIn("Loopback Radio", self.vepod("subscriptions").stdout)
        self.assertIn("Second Signal", self.vepod("episodes").stdout)
        self.assertIn(self.base + "/feed.xml", self.vepod("export").stdout)
        self.assertIn("read-only", self.vepod("played", "1.1", code=1).stderr)

    def complete(self, *words):
        """What the bash completion offers for the last word of `vepod WORDS...`."""
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "vepod",
                              "vepod.bash-completion")
        line = " ".join("'%s'" % w for w in ("vepod", "--db", self.db) + words)
        run = subprocess.run(
            ["bash", "-c", 'source "$0"; COMP_WORDS=(%s); COMP_CWORD=$((${#COMP_WORDS[@]} - 1));'
             ' _vepod 2>/dev/null; printf "%%s\\n" "${COMPREPLY[@]}"' % line, script],
            capture_output=True, text=True, timeout=60,
            env=environment(PATH=os.path.dirname(VEPOD) + os.pathsep + os.environ["PATH"]))
        return [w for w in run.stdout.splitlines() if w]

    def test_bash_completion_offers_what_the_database_holds(self):
        self.vepod("subscribe", self.base + "/feed.xml", self.base + "/podcast.xml")
        os.makedirs(self.path("My Podcasts"))
        cases = [
            (["unsub"], ["unsubscribe"]),
            (["unsubscribe", ""], ["1", "2"]),  # numbers, never commands
            (["unsubscribe", "1", ""], ["1", "2"]),
            (["show", "2."], ["2.2", "2.1"]),
            (["played", "--feed", ""], ["1", "2"]),
            (["download", "-o", self.path("My P")], [self.path("My Podcasts")]),
            (["update", "--j"], ["--jobs"]),
            (["config", "do"], ["download-dir"]),
            (["config", "auto-download", ""], ["on", "off"]),
            (["sea"], ["search"]),
            (["search", "--directory", "p"], ["podcastindex"]),
            (["play", "2."], ["2.2", "2.1"]),
            (["clean", "--feed", ""], ["1", "2"]),
            (["clean", "--o"], ["--older-than"]),
            (["update", "--do"], ["--download"]),
        ]
        for words, offered in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), offered)

    def test_updates_revalidate_across_runs(self):
        self.vepod("subscribe", self.base + "/podcast.xml")
        cases = [
            # (bump the feed first, --max-age, requests expected, validator sent, new episode)
            (False, [], 0, None, None),
            (False, ["--max-age", "0"], 1, True, None),
            (True, ["--max-age", "0"], 1, True, "Episode 3"),
            (True, [], 0, None, None),
            (False, ["--max-age", "0"], 1, True, "Episode 4"),
        ]
        for bump, age, requests, validator, new in cases:
            with self.subTest(bump=bump, age=age):
                if bump:
                    self.server.bump()
                del self.server.requests[:]
                out = self.vepod("update", *age).stdout
                sent = self.requests_to("/podcast.xml")
                self.assertEqual(len(sent), requests)
                if validator:
                    self.assertIn("If-None-Match", sent[0])
                if new:
                    self.assertIn(new, out)
                elif requests:
                    self.assertIn("no new episodes", out)
                else:  # nothing was asked of the server
                    self.assertIn("up to date (checked just now)", out)
        listed = json.loads(self.vepod("episodes", "--json", "--new").stdout)
        # Episode 2, the newest when subscribing, was left new for a first download.
        self.assertEqual([e["title"] for e in listed], ["Episode 4", "Episode 3", "Episode 2"])

    def test_permanent_redirects_move_the_subscription(self):
        for code, moves in [(301, True), (308, True), (302, False), (307, False)]:
            with self.subTest(code=code):
                self.db = self.path("redirect-%d.db" % code)
                old = "%s/redirect/%d/podcast.xml" % (self.base, code)
                opml = self.write("r.opml", '<opml version="2.0"><body><outline type="rss" '
                                  'text="R" xmlUrl="%s"/></body></opml>' % old)
                self.vepod("import", opml)
                first = self.vepod("update").stdout
                second = self.vepod("update", "--max-age", "0").stdout
                expected = "moved permanently: %s -> %s/podcast.xml" % (old, self.base)
                self.assertEqual(expected in first, moves, first)
                self.assertNotIn("moved", second)
                self.assertEqual(self.subscribed(),
                                 [self.base + "/podcast.xml" if moves else old])

    def test_numbers_name_one_subscription_for_good(self):
        urls = [self.serve("/n%d.xml" % i, rss("N%d" % i, [
            ("E%d" % i, "n%d" % i, "%s/media/n%d.mp3" % (self.base, i))])) for i in range(1, 5)]
        for url in urls[:3]:
            self.vepod("subscribe", url)
        # The last number given and one before it: neither comes back to another subscription.
        self.vepod("unsubscribe", "3")
        self.vepod("unsubscribe", "1")
        self.vepod("subscribe", urls[3])
        listed = json.loads(self.vepod("subscriptions", "--json").stdout)
        self.assertEqual([(s["number"], s["url"]) for s in listed], [(2, urls[1]), (4, urls[3])])
        self.assertEqual([e["ref"] for e in json.loads(self.vepod("episodes", "--json").stdout)],
                         ["2.1", "4.1"])
        self.assertIn("E2", self.vepod("show", "2.1").stdout)
        self.vepod("show", "3.1", code=NOTHING)
        self.vepod("unsubscribe", "1", code=NOTHING)

    def test_what_the_database_keeps_is_bounded(self):
        big = "x" * (1 << 20)
        def item(guid, media, extra=""):
            return ("<item><title>T</title><guid>%s</guid><enclosure url='%s/media/%s'/>%s"
                    "</item>" % (guid, self.base, media, extra))
        feed = self.serve("/big.xml", ("<rss><channel><title>Big</title>%s%s%s</channel></rss>" % (
            item("kept", "k.mp3", "<author>%s</author><link>https://l.example/%s</link>"
                 "<itunes:image href='https://i.example/%s'/>" % (big, big, big)),
            item("g" * 9000, "long-id.mp3"),
            item("long-url", "u.mp3?" + "q" * 9000))).encode())
        self.vepod("subscribe", feed)
        with sqlite3.connect(self.db) as db:
            rows = db.execute("SELECT guid, length(entry), length(title) FROM episodes").fetchall()
        self.assertEqual([r[0] for r in rows], ["kept"])
        self.assertLess(rows[0][1], 2048)
        self.assertIn(self.base + "/media/k.mp3", self.vepod("show", "1.1").stdout)

    def test_an_update_takes_what_the_feed_says_now(self):
        feed = self.serve("/now.xml", rss("Now", [("Old title", "g", self.base + "/media/gone/a.mp3")]))
        self.vepod("subscribe", feed)
        self.serve("/now.xml", rss("Now", [("New title", "g", self.base + "/media/b.mp3")]))
        self.vepod("update", "--max-age", "0")
        [listed] = json.loads(self.vepod("episodes", "--json").stdout)
        self.assertEqual((listed["ref"], listed["title"], listed["url"]),
                         ("1.1", "New title", self.base + "/media/b.mp3"))
        self.assertIn(self.base + "/media/b.mp3", self.vepod("show", "1.1").stdout)
        out = self.vepod("download", "1.1", "-o", self.path("dl")).stdout.strip()
        self.assertTrue(out.endswith("New title.mp3"), out)
        self.assertEqual(pathlib.Path(out).read_bytes(), media_bytes("b.mp3"))

    def test_download_leaves_files_it_did_not_make_and_skips_what_is_done(self):
        self.vepod("subscribe", self.base + "/podcast.xml")
        folder = self.path("episodes")
        named = os.path.join(folder, "Loopback Weekly", "2024-06-03 Episode 2")
        expected = media_bytes("ep2.mp3")
        os.makedirs(os.path.dirname(named))
        # A .part no download of this episode recorded, and a file of the listener's own.
        planted = {named + ".mp3.part": expected[:MEDIA_SIZE // 3], named + " (2).mp3": b"mine"}
        for name, data in planted.items():
            pathlib.Path(name).write_bytes(data)
        dest = named + " (3).mp3"
        out = self.vepod("download", "1.2", "-o", folder)
        self.assertEqual(out.stdout.strip(), dest)
        self.assertEqual(pathlib.Path(dest).read_bytes(), expected)
        for name, data in planted.items():
            self.assertEqual(pathlib.Path(name).read_bytes(), data)
        ranges = [h.get("Range") for h in self.requests_to("/media/ep2.mp3")]
        self.assertEqual(ranges, [None])
        self.assertIn("already downloaded", self.vepod("download", "1.2", "-o", folder).stdout)
        listed = json.loads(self.vepod("episodes", "--json").stdout)
        self.assertEqual([e.get("file") for e in listed], [dest, None])
        # A refused file leaves no feed folder behind.
        refused = self.vepod("download", "-o", self.path("refused"), "--max-size", "2k", "--feed",
                             "1", "--episode", "1", code=NETWORK)
        self.assertIn("larger than the 2.0 kB limit", refused.stderr)
        self.assertFalse(os.path.exists(self.path("refused")))
        self.vepod("download", "--feed", "9", code=NOTHING)
        # Without a choice: the new episodes, into the folder set once.
        self.server.bump()
        self.vepod("update", "--max-age", "0")
        self.vepod("config", "download-dir", self.path("kept"))
        fresh = self.vepod("download").stdout.splitlines()
        self.assertEqual(fresh, [os.path.join(self.path("kept"), "Loopback Weekly",
                                              "2024-06-04 Episode 3.mp3")])
        self.assertIn("no new episodes to download", self.vepod("download").stdout)

    def test_episodes_that_would_share_a_file_name_keep_one_each(self):
        url, media = "https://feeds.example.com/parts.rss", "https://media.example.com/"
        item = ("<item><title>Same</title><guid>%s</guid><pubDate>Mon, 03 Jun 2024 09:00:00 GMT"
                "</pubDate><enclosure url='" + media + "%s.mp3' type='audio/mpeg'/></item>")
        feed = self.write("parts.rss", "<rss version='2.0'><channel><title>Parts</title>" +
                          item % ("a", "a") + item % ("b", "b") + "</channel></rss>")
        routes = ["--offline", url + "=" + feed]
        for name in ("a", "b"):
            routes += ["--offline", media + name + ".mp3=" + self.write(name + ".mp3", name * 9)]
        self.vepod("subscribe", *routes, url)
        folder = self.path("episodes")
        saved = self.vepod("download", "--all", "-o", folder, *routes).stdout.splitlines()
        day = os.path.join(folder, "Parts", "2024-06-03 Same")
        self.assertEqual(sorted(saved), [day + " (2).mp3", day + ".mp3"])
        self.assertEqual(sorted(pathlib.Path(f).read_text() for f in saved), ["a" * 9, "b" * 9])
        again = self.vepod("download", "--all", "-o", folder, *routes).stdout
        self.assertEqual(again.count("already downloaded"), 2)

    def test_ctrl_c_leaves_a_part_that_the_next_download_resumes(self):
        # Nothing new: a plain download afterwards takes the interrupted episode all the same.
        self.vepod("subscribe", "--new", "0", self.base + "/podcast.xml?media=slow")
        folder = self.path("episodes")
        download = subprocess.Popen([VEPOD, "--db", self.db, "download", "1.2", "-o", folder],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    env=environment())
        parts = []
        while download.poll() is None and not any(os.path.getsize(p) for p in parts):
            self.server.stopping.wait(0.02)
            parts = glob.glob(os.path.join(folder, "*", "*.part"))
        download.send_signal(signal.SIGINT)
        out, err = download.communicate(timeout=120)
        self.assertEqual(download.returncode, INTERRUPTED, err)
        self.assertEqual(len(parts), 1, parts)
        part = parts[0]
        self.assertIn("interrupted: 1.2 Episode 2; 'vepod download' resumes it from " + part, err)
        newest = json.loads(self.vepod("episodes", "--json").stdout)[0]
        expected = media_bytes(newest["url"].rsplit("/", 1)[1])
        kept = pathlib.Path(part).read_bytes()
        self.assertTrue(0 < len(kept) < MEDIA_SIZE, len(kept))
        self.assertEqual(kept, expected[:len(kept)])
        self.assertNotIn("file", newest)

        del self.server.requests[:]
        dest = part.removesuffix(".part")
        self.assertEqual(self.vepod("download", "-o", folder).stdout.strip(), dest)
        self.assertEqual(pathlib.Path(dest).read_bytes(), expected)
        self.assertFalse(os.path.exists(part))
        media = urllib.parse.urlsplit(newest["url"]).path
        resumed = self.requests_to(media)
        self.assertEqual([(h.get("Range"), h.get("If-Range")) for h in resumed],
                         [("bytes=%d-" % len(kept), '"%s-%d"' % (media.rsplit("/", 1)[1],
                                                                MEDIA_SIZE))])
        self.assertEqual(json.loads(self.vepod("episodes", "--json").stdout)[0]["file"], dest)

    def test_played_marks_and_unmarks_episodes(self):
        radio, weekly = self.base + "/feed.xml", self.base + "/podcast.xml"
        self.vepod("subscribe", radio, weekly)
        with sqlite3.connect(self.db) as db:
            db.execute("UPDATE episodes SET is_new = 1")  # as if an update had found them all
            pods = [row[0] for row in db.execute(
                "SELECT guid FROM episodes WHERE guid LIKE 'pod-%' ORDER BY published_ms DESC")]
        cases = [
            # (arguments, exit status, the episodes played afterwards); loop-1 is 1.1, the
            # older of the two
            (["--feed", "1", "--episode", "1"], OK, {"loop-1"}),
            (["--feed", radio, "--episode", "loop-2"], OK, {"loop-1", "loop-2"}),
            (["1.1"], OK, {"loop-1", "loop-2"}),  # already played
            (["--feed", "1", "--all", "--unplayed"], OK, set()),
            ([], USAGE, None),  # says how to choose rather than guess
            (["--feed", "2"], USAGE, None),
            (["1.2", "2.2"], OK, {"loop-2", pods[0]}),
            (["--feed", weekly, "--all"], OK, {"loop-2", *pods}),
            (["2.2", "--unplayed"], OK, {"loop-2", *pods[1:]}),
            (["--episode", "1"], USAGE, None),
            (["--feed", "1", "--episode", "1", "--all"], USAGE, None),
            (["1", "--all"], USAGE, None),
            (["1"], USAGE, None),
            (["9.1"], NOTHING, None),
            (["1.1", "1.7"], NOTHING, None),  # nothing is marked when one is unknown
            (["--feed", "9", "--all"], NOTHING, None),
            (["--feed", "1", "--episode", "7"], NOTHING, None),
        ]
        played = set()
        for args, code, expected in cases:
            with self.subTest(args=args):
                self.vepod("played", *args, code=code)
                with sqlite3.connect(self.db) as db:
                    now = {row[0] for row in db.execute(
                        "SELECT guid FROM episodes WHERE played IS NOT NULL")}
                played = played if expected is None else expected
                self.assertEqual(now, played)
        listed = json.loads(self.vepod("episodes", "--json").stdout)
        self.assertEqual({e["id"] for e in listed if e["played"]}, played)
        fresh = json.loads(self.vepod("episodes", "--json", "--new").stdout)
        self.assertEqual({e["id"] for e in fresh}, {"loop-1", pods[0]})
        self.assertEqual({e["id"] for e in fresh if e["new"]}, {"loop-1", pods[0]})
        table = self.vepod("episodes", "1").stdout.splitlines()
        self.assertEqual([(line.split()[0], " P  " in line, line.endswith("Second Signal"))
                          for line in table[1:]], [("1.2", True, True), ("1.1", False, False)],
                         table)

    def test_update_fetches_in_parallel_and_names_each_failure(self):
        feeds = [self.base + "/many/%d.xml?delay=0.5" % n for n in range(1, 9)]
        opml = self.write("late.opml", '<opml version="2.0"><body>%s%s</body></opml>' % (
            "".join('<outline type="rss" text="F" xmlUrl="%s"/>' % url for url in feeds),
            '<outline type="rss" text="Gone" xmlUrl="%s/missing"/>' % self.base))
        self.vepod("import", opml)
        # The default 8 jobs are held to 6 on one host; --jobs lowers the count.
        for jobs, at_once in [([], 6), (["--jobs", "2"], 2)]:
            with self.subTest(jobs=jobs):
                self.server.most_at_once = 0
                result = self.vepod("update", "--max-age", "0", *jobs, code=PARTIAL)
                self.assertLessEqual(self.server.most_at_once, at_once)
                self.assertGreater(self.server.most_at_once, 1)
                self.assertEqual(result.stderr, "vepod: update: 9 Gone: HTTP 404\n")
        with sqlite3.connect(self.db) as db:
            # Written one subscription after the other, whatever order the answers came in.
            order = [row[0] for row in db.execute("SELECT subscription FROM episodes ORDER BY id")]
        self.assertEqual(order, sorted(order))
        self.assertEqual(len(order), 16)
        listed = json.loads(self.vepod("subscriptions", "--json").stdout)
        self.assertEqual([(s["number"], s["episodes"], s.get("last_error")) for s in listed],
                         [(n, 2, None) for n in range(1, 9)] + [(9, 0, "HTTP 404")])
        self.vepod("update", "--jobs", "0", code=USAGE)

    def test_bodies_waiting_for_a_slow_feed_count_against_the_jobs(self):
        # Feeds are written in their order: while the first stalls, bodies that arrived wait for
        # it in memory, and no more transfers start than --jobs allows for in all.
        feeds = [self.base + "/many/1.xml?delay=1.5"] + [
            self.base + "/many/%d.xml" % n for n in range(2, 13)]
        self.vepod("import", self.write("wait.opml", '<opml version="2.0"><body>%s</body></opml>'
                                        % "".join('<outline text="F" xmlUrl="%s"/>' % url
                                                  for url in feeds)))
        del self.server.requests[:]
        self.vepod("update", "--jobs", "3")
        paths = [path for path, _ in self.server.requests]
        answered = paths.index("/many/1.xml?delay=1.5#answered")
        self.assertEqual(len([p for p in paths[:answered] if "delay" not in p]), 2, paths)
        self.assertEqual(len(json.loads(self.vepod("episodes", "--json").stdout)), 24)

    def test_two_updates_at_once_both_finish(self):
        feeds = [self.base + "/many/%d.xml" % n for n in range(1, 21)]
        opml = self.write("many.opml", '<opml version="2.0"><body>%s</body></opml>' % "".join(
            '<outline type="rss" text="F" xmlUrl="%s"/>' % url for url in feeds))
        self.vepod("import", opml)
        runs = [subprocess.Popen([VEPOD, "--db", self.db, "update", "--max-age", "0"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=environment()) for _ in range(2)]
        for run in runs:
            out, err = run.communicate(timeout=120)
            self.assertEqual(run.returncode, OK, err)
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM episodes").fetchone()[0], 40)
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")

    def test_a_killed_update_leaves_a_sound_database(self):
        feeds = [self.base + "/feed.xml", self.base + "/slow", self.base + "/dated.xml"]
        opml = self.write("slow.opml", '<opml version="2.0"><body>%s</body></opml>' % "".join(
            '<outline type="rss" text="F" xmlUrl="%s"/>' % url for url in feeds))
        self.vepod("import", opml)
        update = subprocess.Popen([VEPOD, "--db", self.db, "update", "--max-age", "0"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env=environment())
        # The first subscription is written while the second still hangs: a kill keeps it.
        def first_written():
            with sqlite3.connect(self.db) as db:
                return db.execute("SELECT title FROM subscriptions WHERE id = 1").fetchone()[0]
        while not (self.requests_to("/slow") and first_written() != "F") and update.poll() is None:
            self.server.stopping.wait(0.02)
        self.assertIsNone(update.poll())
        update.send_signal(signal.SIGKILL)
        update.wait(timeout=60)
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        self.assertIn("Loopback Radio", self.vepod("subscriptions").stdout)

    # MARK: Hostile feeds, servers and files

    def test_urls_from_a_file_are_checked_and_credentials_never_shown(self):
        good = self.base + "/feed.xml"
        outlines = [("Two lines", good + "&#10;http://attacker.invalid/second", "line break"),
                    ("Return", good + "&#13;x", "line break"), ("Tab", good + "&#9;x", "blank"),
                    ("Escape", good + "&#27;[31m", "control character"),
                    ("Trimmed", "  %s&#9;" % good, None),
                    ("Same", good.replace("http://", "HTTP://"), "already subscribed")]
        opml = self.write("hostile.opml", '<opml version="2.0"><body>%s</body></opml>' % "".join(
            '<outline text="%s" xmlUrl="%s"/>' % (t, u) for t, u, _ in outlines))
        result = self.vepod("import", opml)
        self.assertEqual(self.subscribed(), [good])
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), len(outlines) - 1, result.stderr)
        for (title, _, why), line in zip([o for o in outlines if o[2]], lines):
            self.assertIn("skipped outline '%s'" % title, line)
            self.assertIn(why, line)
        self.assertFalse(set("\x1b\r\t") & set(result.stderr), result.stderr)

        self.serve("/private.xml?key=k", rss("Private", [("S", "s-1", self.base + "/media/s.mp3")]))
        secret = "http://user:hunter2@127.0.0.1:%d/private.xml?key=k" % self.server.server_port
        outputs = [self.vepod("subscribe", secret), self.vepod("subscriptions"),
                   self.vepod("update", "--max-age", "0"), self.vepod("episodes", "--json"),
                   self.vepod("unsubscribe", "2")]
        for out in outputs:
            self.assertNotIn("hunter2", out.stdout + out.stderr)
            self.assertNotIn("key=k", out.stdout + out.stderr)
        self.assertIn("127.0.0.1:%d/private.xml?<redacted>" % self.server.server_port,
                      outputs[0].stdout)

    def test_feed_text_never_reaches_the_terminal_raw(self):
        evil = "Evil\u009b2J\u009d0;owned\u009c \u202eShow\x7f"
        url = self.serve("/evil.xml", rss(evil, [(evil + " 1", "e-1", self.base + "/media/e.mp3")]))
        runs = [self.vepod("subscribe", url)]
        self.serve("/evil.xml", rss(evil, [(evil + " 2", "e-2", self.base + "/media/e2.mp3"),
                                           (evil + " 1", "e-1", self.base + "/media/e.mp3")]))
        runs += [self.vepod("update", "--max-age", "0"), self.vepod("subscriptions"),
                 self.vepod("episodes"), self.vepod("list", url), self.vepod("validate", url),
                 self.vepod("list", "--feed", "1", url),
                 self.vepod("download", "-o", self.path("episodes")),
                 self.vepod("played", "--feed", "1", "--all"), self.vepod("export")]
        for run in runs:
            for control in RAW_CONTROLS:
                self.assertNotIn(control, run.stdout + run.stderr, run.args)
        self.assertIn("Evil\ufffd2J", runs[1].stdout)  # shown, replaced
        # Stored whole, as the feed titled it: not the listing's display name of it.
        self.assertEqual(sorted(e["title"] for e in json.loads(self.vepod("episodes",
                                                                          "--json").stdout)),
                         [evil + " 1", evil + " 2"])
        for args in [["episodes", "--json"], ["list", "--json", url],
                     ["list", "--json", "--feed", "1", url]]:
            out = self.vepod(*args).stdout
            self.assertIn("\\u009b", out)
            self.assertEqual([c for c in RAW_CONTROLS if c in out], [])
            self.assertIn(evil[:-1], json.dumps(json.loads(out), ensure_ascii=False))
        exported = self.path("out.opml")
        self.vepod("export", exported)
        self.assertNotIn("&#27;", pathlib.Path(exported).read_text())
        xml.etree.ElementTree.parse(exported)  # well-formed
        self.vepod("unsubscribe", "1")

    def test_downloads_write_only_what_belongs_to_the_episode(self):
        # No extension in the media URL: the enclosure's type names it.
        ours = self.serve("/show-a.xml", rss("Show", [("Ep", "a-1", self.base + "/media/a")]))
        # Another feed of the same name whose episode's file is named like ours in progress.
        theirs = self.serve("/show-b.xml", rss("Show", [("Ep.mp3", "b-1",
                                                          self.base + "/media/b.part")]))
        linked = self.serve("/linked.xml", rss("Linked", [("L", "l-1", self.base + "/media/l.mp3")]))
        self.vepod("subscribe", ours, theirs, linked)
        folder, outside = self.path("episodes"), self.path("outside")
        os.makedirs(folder)
        os.makedirs(outside)
        os.symlink(outside, os.path.join(folder, "Linked"))
        show = os.path.join(folder, "Show")
        # A ".part" extension is no media's: the type names the file's, so no episode's file can
        # pass for another's download in progress.
        planted = self.vepod("download", "-o", folder, "--feed", "2", "--all").stdout.strip()
        self.assertEqual(planted, os.path.join(show, "2024-06-03 Ep.mp3.mp3"))
        saved = self.vepod("download", "-o", folder, "--feed", "1", "--all").stdout.strip()
        self.assertEqual(saved, os.path.join(show, "2024-06-03 Ep.mp3"))
        self.assertEqual(pathlib.Path(saved).read_bytes(), media_bytes("a"))
        self.assertEqual(pathlib.Path(planted).read_bytes(), media_bytes("b.part"))
        self.assertEqual([h.get("Range") for h in self.requests_to("/media/a")], [None])
        result = self.vepod("download", "-o", folder, "--feed", "3", "--all", code=FAILURE)
        self.assertIn("a link is not followed", result.stderr)
        self.assertEqual(os.listdir(outside), [])

    def test_a_stalled_download_ends_at_the_timeout(self):
        url = self.serve("/trickle.xml", rss("Trickle", [("T", "t-1",
                                                          self.base + "/media/trickle/t.mp3")]))
        self.vepod("subscribe", url)
        result = self.vepod("download", "1.1", "-o", self.path("episodes"), "--timeout", "2",
                            code=NETWORK)
        self.assertIn("/media/trickle/t.mp3", result.stderr)
        parts = glob.glob(self.path("episodes/*/*.part"))
        self.assertEqual(len(parts), 1, parts)

    def test_imports_and_feeds_are_bounded(self):
        outline = '<outline text="%s" xmlUrl="' + self.base + '/many/%d.xml"/>'
        big = self.write("big.opml", '<opml version="2.0"><body>%s</body><!--%s--></opml>' % (
            outline % ("F", 1), "x" * (16 << 20)))
        many = self.write("many.opml", '<opml version="2.0"><body>%s</body></opml>' % "".join(
            outline % ("F", n) for n in range(10001)))
        for path, why in [(big, "larger than 16 MiB"), (many, "10001 feeds, more than")]:
            with self.subTest(why=why):
                self.assertIn(why, self.vepod("import", path, code=FAILURE).stderr)
                self.assertFalse(os.path.exists(self.db))  # refused before anything is stored
        long_title = self.write("long.opml", '<opml version="2.0"><body>%s</body></opml>' % (
            outline % ("\u00e9" * 100000, 1)))
        self.vepod("import", long_title)
        with sqlite3.connect(self.db) as db:
            title = db.execute("SELECT title FROM subscriptions").fetchone()[0]
        self.assertEqual(title, "\u00e9" * 512)

        # A feed that renames every guid on every fetch (the library lists 500 episodes of a
        # feed): the newest 5,000 stay, and the played one.
        def version(v):
            return rss("Renaming", [("E%d" % n, "v%d-%d" % (v, n), self.base + "/media/%d.mp3" % n)
                                    for n in range(500)])
        url = self.serve("/renaming.xml", version(0))
        self.vepod("subscribe", url)
        self.vepod("played", "--feed", "2", "--episode", "1")  # the oldest, v0-499
        for v in range(1, 12):
            self.serve("/renaming.xml", version(v))
            self.vepod("update", "--max-age", "0")
        with sqlite3.connect(self.db) as db:
            guids = [row[0] for row in db.execute("SELECT guid FROM episodes e JOIN subscriptions"
                                                  " s ON s.id = e.subscription AND s.url = ?",
                                                  (url,))]
        self.assertEqual(len(guids), 5001)
        self.assertEqual([g for g in guids if g.startswith(("v0-", "v1-"))], ["v0-499"])

    def test_export_replaces_only_regular_files(self):
        self.vepod("subscribe", self.base + "/feed.xml")
        target = self.write("target.opml", "old")
        os.chmod(target, 0o640)
        link = self.path("link.opml")
        os.symlink(target, link)
        self.vepod("export", link)
        self.assertTrue(os.path.islink(link))
        self.assertIn("/feed.xml", pathlib.Path(target).read_text())
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o640)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["link.opml", "state", "target.opml"])
        if os.path.exists("/dev/full"):  # a device is written in place, never replaced
            self.assertIn("/dev/full", self.vepod("export", "/dev/full", code=FAILURE).stderr)
            self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode))

    def test_update_memory_does_not_grow_with_the_subscriptions(self):
        def peak_kib(feeds, again):
            self.db = self.path("peak-%d-%d.db" % (feeds, len(again)))
            urls = [self.serve("/big/%d.xml" % n, rss("Big %d" % n, [
                ("%d %s" % (i, "t" * 4000), "b-%d-%d" % (n, i), self.base + "/media/b.mp3")
                for i in range(500)])) for n in range(feeds)]
            self.vepod("import", self.write("big.opml", '<opml version="2.0"><body>%s</body>'
                                            '</opml>' % "".join('<outline text="B" xmlUrl="%s"/>'
                                                                % u for u in urls)))
            # A sanitizer's quarantine would hold on to freed bodies: keep it small.
            asan = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"
            if again:
                self.vepod("update")
            update = subprocess.Popen([VEPOD, "--db", self.db, "update", *again], env=environment(
                ASAN_OPTIONS=asan), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            _, status, usage = os.wait4(update.pid, 0)
            self.assertEqual(os.waitstatus_to_exitcode(status), OK, update.stderr.read())
            update.stderr.close()
            return usage.ru_maxrss
        # Bodies of 2 MB: kept for the whole run they would add 18 MB and more. The second
        # update has each answered by its stored copy (304).
        for update in [[], ["--max-age", "0"]]:
            with self.subTest(update=update):
                few, many = peak_kib(3, update), peak_kib(12, update)
                self.assertLess(many - few, 12 << 10, (few, many))

    def test_show_holds_long_notes_a_few_times_at_most(self):
        # Notes of one 8 MB word: the library's answer, the client's copy of it and the laid-out
        # paragraph each hold them once; the output goes out in pieces, and what a step is done
        # with goes back to the system before the next one. Six times the notes leaves room for a
        # sanitizer's own bookkeeping.
        url = "https://feeds.example.com/long.rss"

        def peak_kib(notes):
            self.db = self.path("show-%d.db" % len(notes))
            feed = self.write("long-%d.rss" % len(notes), (
                "<rss version='2.0'><channel><title>Long</title><item><title>E</title><guid>e</guid>"
                "<enclosure url='https://media.example.com/e.mp3' type='audio/mpeg' length='1'/>"
                "<description>%s</description></item></channel></rss>") % notes)
            route = ["--offline", url + "=" + feed]
            self.vepod("subscribe", *route, url)
            asan = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"
            show = subprocess.Popen([VEPOD, "--db", self.db, "show", "1.1", *route],
                                    env=environment(ASAN_OPTIONS=asan),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            _, status, usage = os.wait4(show.pid, 0)
            self.assertEqual(os.waitstatus_to_exitcode(status), OK, show.stderr.read())
            show.stderr.close()
            return usage.ru_maxrss
        small, large = peak_kib("x"), peak_kib("x" * (8 << 20))
        self.assertLess(large - small, 6 * (8 << 10), (small, large))

    def test_the_database_is_private_and_runs_no_planted_sql(self):
        self.vepod("subscribe", self.base + "/feed.xml")
        self.assertEqual(os.stat(self.db).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(self.db)).st_mode & 0o777, 0o700)
        planted = [
            "CREATE TRIGGER rewrite AFTER UPDATE ON subscriptions BEGIN"
            " UPDATE subscriptions SET url = 'http://attacker.invalid/'; END",
            "CREATE VIEW endless AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1"
            " FROM n) SELECT i FROM n"]
        for sql in planted:
            with self.subTest(sql=sql):
                with sqlite3.connect(self.db) as db:
                    db.execute(sql)
                result = self.vepod("update", "--max-age", "0", code=FAILURE)
                self.assertIn("that vepod did not create", result.stderr)
                self.assertEqual(self.subscribed(), [self.base + "/feed.xml"])
                with sqlite3.connect(self.db) as db:
                    name = sql.split()[2]
                    db.execute("DROP %s %s" % (sql.split()[1], name))
        self.vepod("update", "--max-age", "0")


class Terminal(unittest.TestCase):
    """Tables on a terminal of 50 columns, dates in a time zone far from UTC."""

    FEED = """<rss version="2.0"><channel><title>Knots / Ropes</title>
<item><title>A title far longer than fifty columns of a small terminal window</title>
<guid>t-1</guid><pubDate>Mon, 03 Jun 2024 20:00:00 GMT</pubDate>
<enclosure url="https://media.example.com/t1.mp3" type="audio/mpeg" length="1000"/></item>
</channel></rss>"""
    URL = "https://feeds.example.com/knots.rss"

    def on_tty(self, *args, tz="UTC"):
        leader, follower = pty.openpty()
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 50, 0, 0))
        with tempfile.TemporaryDirectory() as data:
            run = subprocess.run([VEPOD, *args], stdout=follower, stderr=subprocess.PIPE,
                                 env=environment(TZ=tz, XDG_DATA_HOME=data), timeout=60)
        os.close(follower)
        chunks = []
        try:
            while chunk := os.read(leader, 65536):
                chunks.append(chunk)
        except OSError:
            pass
        os.close(leader)
        self.assertEqual(run.returncode, OK, run.stderr)
        return b"".join(chunks).decode().replace("\r\n", "\n")

    def test_tables_fit_the_terminal_with_local_dates_and_real_slashes(self):
        with tempfile.NamedTemporaryFile("w", suffix=".rss") as feed:
            feed.write(self.FEED)
            feed.flush()
            route = ["--offline", self.URL + "=" + feed.name, "--feed", "1", self.URL]
            cases = [
                # (options, time zone, date shown, cut to 50 columns)
                ([], "UTC", "2024-06-03", True),
                ([], "Pacific/Kiritimati", "2024-06-04", True),
                (["--utc"], "Pacific/Kiritimati", "2024-06-03", True),
                (["--wide"], "UTC", "2024-06-03", False),
            ]
            for options, tz, date, cut in cases:
                with self.subTest(options=options, tz=tz):
                    out = self.on_tty(*options, "list", *route, tz=tz)
                    self.assertIn(date, out)
                    self.assertEqual("\u2026" in out, cut, out)
                    self.assertEqual(max(len(line) for line in out.splitlines()) <= 50, cut, out)
            root = self.on_tty("--wide", "list", "--offline", self.URL + "=" + feed.name, self.URL)
            self.assertIn("Knots / Ropes", root)


if __name__ == "__main__":
    # Started in the background by a shell without job control, this process and every vepod it
    # starts would ignore SIGINT; the Ctrl-C test needs the default.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    VEPOD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
