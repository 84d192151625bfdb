"""Cross-origin layer and the health endpoint, as a client sees them on the
wire."""

import calendar
import email.utils
import time
import unittest

from harness import (OK_HEADERS, ServiceCase, assert_no_cors, check_answer, parse_answer, read_response,
                     request)


class CorsAndHealthTest(ServiceCase):
    # /proc measures as all zeros, so a report that leaks into an answer
    # would be recognisable; OPTIONS must never produce one.
    service_env = {"STORAGE_PATHS": "/proc"}

    def test_options_answered_by_layer_on_any_path(self):
        targets = ["/health", "/storage", "/", "/nope", "//storage", "/a/../storage",
                   "/health/", "/storage?x=1", "/%73torage"]
        for version in ("HTTP/1.1", "HTTP/1.0"):
            for target in targets:
                with self.subTest(version=version, target=target):
                    raw = self.svc.exchange(request("OPTIONS", target, version))
                    check_answer(self, raw, version + " 200 OK", [("Content-Length", "0")], b"")

    def test_preflight_request_headers_change_nothing(self):
        asks = [
            [("Origin", "https://app.example")],
            [("Origin", "null"), ("Access-Control-Request-Method", "DELETE")],
            [("Access-Control-Request-Method", "PUT"),
             ("Access-Control-Request-Headers", "x-custom, content-type")],
            [("Origin", "https://app.example"), ("Access-Control-Request-Method", "POST"),
             ("Access-Control-Request-Headers", "authorization"),
             ("Cookie", "session=1")],
        ]
        for extra in asks:
            for target in ("/health", "/storage"):
                with self.subTest(target=target, headers=extra):
                    raw = self.svc.exchange(
                        request("OPTIONS", target, headers=[("Host", "orvane.test")] + extra))
                    check_answer(self, raw, "HTTP/1.1 200 OK", [("Content-Length", "0")], b"")

    def test_method_other_than_exact_options_reaches_health(self):
        for method in ("options", "Options", "OPTIONs", "OPTION", "OPTIONSX"):
            with self.subTest(method=method):
                raw = self.svc.exchange(request(method, "/health"))
                check_answer(self, raw, "HTTP/1.1 200 OK", OK_HEADERS, b"OK")

    def test_health_answers_ok_for_every_method(self):
        cases = [
            ("GET", "/health", b""),
            ("POST", "/health", b""),
            ("POST", "/health", b"ignored body"),
            ("PUT", "/health", b"{}"),
            ("DELETE", "/health", b""),
            ("FROB", "/health", b""),
            ("GET", "/health?x=1", b""),
            ("GET", "/health?", b""),
            ("GET", "/%68ealth", b""),
        ]
        for method, target, body in cases:
            with self.subTest(method=method, target=target, body=body):
                headers = [("Host", "orvane.test")]
                if body:
                    headers.append(("Content-Length", str(len(body))))
                raw = self.svc.exchange(request(method, target, headers=headers, body=body))
                check_answer(self, raw, "HTTP/1.1 200 OK", OK_HEADERS, b"OK")

    def test_health_over_http10(self):
        raw = self.svc.exchange(request("GET", "/health", "HTTP/1.0", headers=()))
        check_answer(self, raw, "HTTP/1.0 200 OK", OK_HEADERS, b"OK")

    def test_head_health_has_get_head_without_body(self):
        for target in ("/health", "/health?x=1"):
            with self.subTest(target=target):
                raw = self.svc.exchange(request("HEAD", target))
                check_answer(self, raw, "HTTP/1.1 200 OK", OK_HEADERS, b"")

    def test_health_with_trailing_slash_is_not_found(self):
        raw = self.svc.exchange(request("GET", "/health/"))
        check_answer(self, raw, "HTTP/1.1 404 Not Found",
                     [("Content-Type", "text/plain; charset=utf-8"),
                      ("X-Content-Type-Options", "nosniff"), ("Content-Length", "19")],
                     b"404 page not found\n")

    def test_options_star_is_answered_without_cors_headers(self):
        for version, headers in (("HTTP/1.1", (("Host", "orvane.test"),)), ("HTTP/1.0", ())):
            with self.subTest(version=version):
                raw = self.svc.exchange(request("OPTIONS", "*", version, headers=headers))
                status, got, body = parse_answer(raw)
                self.assertEqual(status, version + " 200 OK")
                self.assertIn(("Content-Length", "0"), got)
                self.assertNotIn("Content-Type", [k for k, _ in got])
                self.assertEqual(body, b"")
                assert_no_cors(self, raw)

    def test_date_is_the_time_of_the_answer(self):
        # Date has whole seconds, so the lower bound is the second the request left in.
        before = int(time.time())
        with self.svc.connect() as s:
            s.sendall(request("GET", "/health"))
            _, headers, body = read_response(s)
        after = time.time()
        self.assertEqual(body, b"OK")
        date = dict(headers)["Date"]
        stamp = calendar.timegm(email.utils.parsedate_to_datetime(date).utctimetuple())
        self.assertLessEqual(before, stamp)
        self.assertLessEqual(stamp, after)

    def test_options_then_get_on_one_connection(self):
        # The layer ends OPTIONS without reading its body; that body must not
        # be taken for the next request on the connection.
        with self.svc.connect() as s:
            s.sendall(request("OPTIONS", "/health",
                              headers=[("Host", "orvane.test"), ("Content-Length", "20")],
                              body=b"GET /nope HTTP/1.1\r\n"))
            first = read_response(s)
            s.sendall(request("GET", "/health"))
            second = read_response(s)
        self.assertEqual((first[0], first[2]), (b"HTTP/1.1 200 OK", b""))
        self.assertEqual((second[0], second[2]), (b"HTTP/1.1 200 OK", b"OK"))


if __name__ == "__main__":
    unittest.main()
