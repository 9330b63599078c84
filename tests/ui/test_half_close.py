"""Tarnwick.exe and clients on an open network: clients that half-close
after their request (netcat, socat, a raw socket calling shutdown) get their
answer, a connection that ends before its first byte is closed at once, and
silent connections from one address do not keep another address out."""
import shutil
import socket
import subprocess

from tarnwick_ui import BANNER, TarnwickTestCase, closed_without_answer, main


def ask_half_closing(request, address="127.0.0.1", timeout=30.0):
    """Sends request, ends the sending side, and reads up to the close."""
    with socket.create_connection(("127.0.0.1", 79), timeout=timeout,
                                  source_address=(address, 0)) as s:
        if request:
            s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def shell(command, stdin):
    result = subprocess.run(command, input=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=60)
    return result.stdout


class HalfCloseTest(TarnwickTestCase):

    def test_half_closing_clients_get_their_answers(self):
        self.set_settings(None)  # every switch off: the answer is the query alone
        program = self.start_program()
        cases = [
            (b"/W alice\r\n", b"Query: alice\r\n"),
            (b"/W dave", b"Query: dave\r\n"),
            (b"/W carol\n", b"Query: carol\r\n"),
            (b"\r\n", BANNER),
            (b"/W", BANNER),
        ]
        for request, answer in cases:
            with self.subTest(request=request):
                self.assertEqual(ask_half_closing(request), answer)
        # Ended before its first byte: closed at once, nothing sent (the
        # silent client's minute would outlast the 30 s time-out).
        self.assertEqual(ask_half_closing(b""), b"")

        if shutil.which("nc"):
            self.assertEqual(shell(["nc", "-N", "127.0.0.1", "79"], b"/W dave"),
                             b"Query: dave\r\n")
            self.assertEqual(shell(["nc", "-N", "127.0.0.1", "79"], b"/W alice\r\n"),
                             b"Query: alice\r\n")
        if shutil.which("socat"):
            self.assertEqual(shell(["socat", "-", "TCP:127.0.0.1:79"], b"/W carol\n"),
                             b"Query: carol\r\n")
        self.assertEqual(self.shutdown(program), 0)

    def test_silent_connections_from_one_address_do_not_keep_another_out(self):
        self.set_settings(None)
        program = self.start_program()
        silent = []
        for _ in range(10):
            s = socket.create_connection(("127.0.0.1", 79), timeout=60)
            self.addCleanup(s.close)
            silent.append(s)
        try:
            answer = ask_half_closing(b"/W frank\r\n", address="127.0.0.2")
        except OSError as error:
            self.skipTest("no client socket on 127.0.0.2: %s" % error)
        self.assertEqual(answer, b"Query: frank\r\n")
        # The oldest silent connection made room: closed without an answer.
        self.assertTrue(closed_without_answer(silent[0]))
        self.assertEqual(self.shutdown(program), 0)


if __name__ == "__main__":
    main()
