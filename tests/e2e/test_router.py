"""The router's own answers (not found, clean-path redirect, lone "*") and
which targets reach which handler."""

import unittest

from harness import OK_HEADERS, ServiceCase, check_answer, read_all, request

# /proc reports zero blocks, so the report is the same on every run.
REPORT = (b'[{"path":"/proc","totalBytes":0,"usedBytes":0,"availableBytes":0,'
          b'"totalGB":0,"usedGB":0,"availableGB":0,"percentUsed":0}]\n')
REPORT_HEADERS = [("Content-Type", "application/json"), ("Content-Length", str(len(REPORT)))]

NOT_FOUND = b"404 page not found\n"
NOT_FOUND_HEADERS = [("Content-Type", "text/plain; charset=utf-8"),
                     ("X-Content-Type-Options", "nosniff"), ("Content-Length", "19")]


def redirect_body(href):
    return b'<a href="' + href + b'">Temporary Redirect</a>.\n\n'


class RouterTest(ServiceCase):

    def get(self, method, target, version="HTTP/1.1", **kw):
        return self.svc.exchange(request(method, target, version, **kw))

    def test_paths_outside_the_two_routes_are_not_found(self):
        cases = [
            ("GET", "/storage/"), ("GET", "/Storage"), ("GET", "/"), ("GET", "/healthz"),
            ("GET", "/storage/x"), ("GET", "/Health"), ("POST", "/nope"), ("FROB", "/"),
            ("GET", "/storagex?x=1"),
            # Escapes decode per segment: an encoded slash or dot stays inside its segment.
            ("GET", "/%2Fstorage"), ("GET", "/storage%2F"), ("GET", "/%2e%2e/storage"),
            ("GET", "/a/%2e%2e/storage"), ("GET", "/%2573torage"), ("GET", "/%zz"),
            ("GET", "/%e2%82"),
        ]
        for method, target in cases:
            with self.subTest(method=method, target=target):
                check_answer(self, self.get(method, target), "HTTP/1.1 404 Not Found",
                             NOT_FOUND_HEADERS, NOT_FOUND)

    def test_not_found_over_http10_and_head(self):
        check_answer(self, self.get("GET", "/nope", "HTTP/1.0", headers=()),
                     "HTTP/1.0 404 Not Found", NOT_FOUND_HEADERS, NOT_FOUND)
        check_answer(self, self.get("HEAD", "/nope"), "HTTP/1.1 404 Not Found",
                     NOT_FOUND_HEADERS, b"")

    def test_get_redirect_to_clean_path(self):
        cases = [
            ("//storage", b"/storage"),
            ("/a/../storage?x=1", b"/storage?x=1"),
            ("/health/.", b"/health"),
            ("/x/./y", b"/x/y"),
            ("/a/b/../../storage", b"/storage"),
            ("/../storage", b"/storage"),
            ("/storage/..", b"/"),
            ("/..", b"/"),
            ("/./", b"/"),
            ("/x/.", b"/x"),
            ("/storage//", b"/storage/"),
            ("/health/./", b"/health/"),
            ("///health", b"/health"),
            # An empty query adds no question mark.
            ("/a/../storage?", b"/storage"),
            # The absolute form's path is cleaned too; an empty one is "/".
            ("http://orvane.test//storage", b"/storage"),
            ("http://orvane.test", b"/"),
            ("http://orvane.test?a=1", b"/?a=1"),
        ]
        for target, location in cases:
            with self.subTest(target=target):
                check_answer(self, self.get("GET", target), "HTTP/1.1 307 Temporary Redirect",
                             [("Location", location.decode()),
                              ("Content-Type", "text/html; charset=utf-8"),
                              ("Content-Length", str(len(redirect_body(location))))],
                             redirect_body(location))

    def test_redirect_body_escapes_query_for_html(self):
        cases = [
            ("/a/../storage?a=1&b=2", "/storage?a=1&b=2", b"/storage?a=1&amp;b=2"),
            ("/a/../storage?q=\"'<>&", "/storage?q=\"'<>&",
             b"/storage?q=&#34;&#39;&lt;&gt;&amp;"),
        ]
        for target, location, href in cases:
            with self.subTest(target=target):
                body = redirect_body(href)
                check_answer(self, self.get("GET", target), "HTTP/1.1 307 Temporary Redirect",
                             [("Location", location),
                              ("Content-Type", "text/html; charset=utf-8"),
                              ("Content-Length", str(len(body)))],
                             body)

    def test_redirect_location_escapes_backslash(self):
        # A raw backslash in Location is read by some clients as a slash,
        # which would turn "/\evil" into a protocol-relative "//evil".
        body = redirect_body(b"/%5Cevil")
        check_answer(self, self.get("GET", "/a/..//\\evil"), "HTTP/1.1 307 Temporary Redirect",
                     [("Location", "/%5Cevil"), ("Content-Type", "text/html; charset=utf-8"),
                      ("Content-Length", str(len(body)))],
                     body)

    def test_redirect_for_head_and_other_methods(self):
        check_answer(self, self.get("HEAD", "//storage"), "HTTP/1.1 307 Temporary Redirect",
                     [("Location", "/storage"), ("Content-Type", "text/html; charset=utf-8")],
                     b"")
        for method in ("POST", "PUT", "DELETE", "FROB"):
            with self.subTest(method=method):
                check_answer(self, self.get(method, "//storage"),
                             "HTTP/1.1 307 Temporary Redirect",
                             [("Location", "/storage"), ("Content-Length", "0")], b"")

    def test_lone_star_target_refused_by_router(self):
        for method in ("GET", "POST"):
            with self.subTest(method=method):
                with self.svc.connect() as s:
                    # No half-close: the answer announces the close, and only
                    # the server closing ends this read.
                    s.sendall(request(method, "*"))
                    raw = read_all(s)
                check_answer(self, raw, "HTTP/1.1 400 Bad Request",
                             [("Content-Length", "0"), ("Connection", "close")], b"")
        check_answer(self, self.get("GET", "*", "HTTP/1.0", headers=()),
                     "HTTP/1.0 400 Bad Request", [("Content-Length", "0")], b"")

    def test_escaped_route_path_reaches_handler_without_redirect(self):
        check_answer(self, self.get("GET", "/%73torage"), "HTTP/1.1 200 OK",
                     REPORT_HEADERS, REPORT)
        check_answer(self, self.get("GET", "/stor%61ge"), "HTTP/1.1 200 OK",
                     REPORT_HEADERS, REPORT)
        check_answer(self, self.get("GET", "/%68%65alth"), "HTTP/1.1 200 OK",
                     OK_HEADERS, b"OK")

    def test_absolute_form_target_ignores_its_host(self):
        check_answer(self, self.get("GET", "http://elsewhere.test/storage"), "HTTP/1.1 200 OK",
                     REPORT_HEADERS, REPORT)
        check_answer(self, self.get("GET", "http://elsewhere.test/health?x=1"),
                     "HTTP/1.1 200 OK", OK_HEADERS, b"OK")

    def test_connect_uses_path_as_sent(self):
        for target in ("/storage", "/storage?x=1"):
            with self.subTest(target=target):
                check_answer(self, self.get("CONNECT", target), "HTTP/1.1 200 OK",
                             REPORT_HEADERS, REPORT)
        # No cleaning for CONNECT: "//storage" is looked up as it stands.
        check_answer(self, self.get("CONNECT", "//storage"), "HTTP/1.1 404 Not Found",
                     NOT_FOUND_HEADERS, NOT_FOUND)
        for headers in ((("Host", "orvane.test:443"),), ()):
            with self.subTest(headers=headers):
                check_answer(self, self.get("CONNECT", "orvane.test:443", headers=headers),
                             "HTTP/1.1 404 Not Found", NOT_FOUND_HEADERS, NOT_FOUND)

    def test_every_method_and_query_reaches_report(self):
        cases = [
            ("GET", "/storage", b""), ("POST", "/storage", b"ignored=1"),
            ("PUT", "/storage", b"{}"), ("DELETE", "/storage", b""),
            ("FROB", "/storage", b""), ("get", "/storage", b""),
            ("GET", "/storage?x=1", b""), ("GET", "/storage?", b""),
            ("POST", "/storage?path=/etc", b""), ("GET", "/storage?a=%2F&b", b""),
        ]
        for method, target, body in cases:
            with self.subTest(method=method, target=target):
                headers = [("Host", "orvane.test")]
                if body:
                    headers.append(("Content-Length", str(len(body))))
                check_answer(self, self.get(method, target, headers=headers, body=body),
                             "HTTP/1.1 200 OK", REPORT_HEADERS, REPORT)

    def test_head_report_has_get_head_without_body(self):
        for target in ("/storage", "/storage?x=1"):
            with self.subTest(target=target):
                check_answer(self, self.get("HEAD", target), "HTTP/1.1 200 OK",
                             REPORT_HEADERS, b"")


if __name__ == "__main__":
    unittest.main()
