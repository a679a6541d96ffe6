"""The desktop scripts' follow_program: it returns only once no live process holds the program's
instance lock, following the lock from one holder to the next (a program that handed itself over
to a new copy)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), '..', '..', 'scripts', 'follow-program.sh')


def write_lock(folder, pid):
    # The lock file as the program's lock writes it: the holder's pid first.
    with open(os.path.join(folder, 'instance.lock'), 'w') as lock:
        lock.write('%d\nQuillstone\nhost\n' % pid)


class FollowProgramTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.holders = []

    def tearDown(self):
        for holder in self.holders:
            if holder.poll() is None:
                holder.kill()
                holder.wait()
        shutil.rmtree(self.folder)

    def holder(self):
        # A process that lives until the test ends it.
        process = subprocess.Popen(['sleep', '600'])
        self.holders.append(process)
        return process

    def follow(self):
        return subprocess.Popen(['bash', '-c', 'source "$1"; follow_program "$2"; echo ended', 'follow', SCRIPT, self.folder],
                                stdout=subprocess.PIPE, text=True)

    def test_follows_the_lock_from_holder_to_holder(self):
        first = self.holder()
        write_lock(self.folder, first.pid)
        follower = self.follow()
        self.assertEqual(follower.stdout.readline(), 'Quillstone runs on as process %d\n' % first.pid)
        # The first copy hands over: the new copy holds the lock before the first one ends.
        second = self.holder()
        write_lock(self.folder, second.pid)
        first.kill()
        first.wait()
        self.assertEqual(follower.stdout.readline(), 'Quillstone runs on as process %d\n' % second.pid)
        self.assertIsNone(follower.poll())
        second.kill()
        second.wait()
        self.assertEqual(follower.stdout.readline(), 'ended\n')
        self.assertEqual(follower.wait(), 0)

    def test_returns_at_once_when_no_live_process_holds_the_lock(self):
        ended = subprocess.Popen(['true'])
        ended.wait()
        cases = {'no lock': None, 'holder ended': '%d\nQuillstone\nhost\n' % ended.pid,
                 'not a pid': 'nobody\n', 'empty': ''}
        for name, text in cases.items():
            with self.subTest(name):
                lock = os.path.join(self.folder, 'instance.lock')
                if os.path.exists(lock):
                    os.remove(lock)
                if text is not None:
                    with open(lock, 'w') as out:
                        out.write(text)
                follower = self.follow()
                output, _ = follower.communicate()
                self.assertEqual(output, 'ended\n')
                self.assertEqual(follower.returncode, 0)


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0], '-v'])
