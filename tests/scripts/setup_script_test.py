"""What scripts/setup.sh installs on a Debian machine: npm, with which the build fetches the public
networks, unless an npm is there already (a Node.js from elsewhere brings its own, which Debian's
package would conflict with)."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

SETUP = pathlib.Path(os.environ["NEXO_SCRIPTS_DIR"]) / "setup.sh"


def wanted_packages(bin_dir):
    """The packages setup.sh --packages names, with PATH holding only BIN_DIR, into which goes
    what the script runs before it names them."""
    dirname = pathlib.Path(bin_dir) / "dirname"
    if not dirname.exists():
        dirname.symlink_to(shutil.which("dirname"))
    result = subprocess.run(["/bin/bash", str(SETUP), "--packages"], env={"PATH": str(bin_dir)},
                            capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(result.stderr)
    return result.stdout.split()


class SetupPackagesTest(unittest.TestCase):
    def test_npm_is_installed_only_where_none_is_found(self):
        with tempfile.TemporaryDirectory() as bin_dir:
            packages = wanted_packages(bin_dir)
            self.assertIn("npm", packages)
            self.assertIn("cmake", packages)

            npm = pathlib.Path(bin_dir) / "npm"
            npm.write_text("#!/bin/sh\n")
            npm.chmod(0o755)
            packages = wanted_packages(bin_dir)
            self.assertNotIn("npm", packages)
            self.assertIn("cmake", packages)


if __name__ == "__main__":
    unittest.main()


class HelperUsageTest(unittest.TestCase):
    def test_a_usage_error_exits_2_with_the_usage_and_help_exits_0(self):
        scripts = SETUP.parent
        cases = [("gif_to_png.py", []), ("gif_to_png.py", ["IN.gif"]),
                 ("ppm_to_png.py", ["IN.ppm", "OUT.png", "MORE"]),
                 ("person_clip.py", ["ffmpeg", "PHOTO.png"]),
                 ("person_clip.py", ["ffmpeg", "PHOTO.png", "BG.y4m", "OUT.y4m", "two"]),
                 ("person_clip.py", ["ffmpeg", "PHOTO.png", "BG.y4m", "OUT.y4m", "0"])]
        for script, arguments in cases:
            with self.subTest(script=script, arguments=arguments):
                result = subprocess.run(["python3", str(scripts / script), *arguments],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertTrue(result.stderr.startswith(f"usage: {script} "), result.stderr)
                self.assertNotIn("Traceback", result.stderr)
        for script in ("gif_to_png.py", "ppm_to_png.py", "person_clip.py"):
            with self.subTest(script=script, arguments=["--help"]):
                result = subprocess.run(["python3", str(scripts / script), "--help"],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(script), result.stdout)

    def test_a_picture_is_not_converted_over_itself(self):
        # Before, the PNG went over the PPM or GIF it was made from, by its name or through a
        # link, and the script exited 0.
        scripts = SETUP.parent
        ppm = b"P6\n2 1\n255\n" + bytes(range(6))
        with tempfile.TemporaryDirectory() as folder:
            for script, name in (("ppm_to_png.py", "in.ppm"), ("gif_to_png.py", "in.gif")):
                picture = pathlib.Path(folder, name)
                picture.write_bytes(ppm)
                linked = pathlib.Path(folder, "linked-" + name)
                linked.symlink_to(picture)
                for out in (picture, linked):
                    with self.subTest(script=script, out=out.name):
                        result = subprocess.run(
                            ["python3", str(scripts / script), str(picture), str(out)],
                            capture_output=True, text=True, timeout=60)
                        self.assertEqual(result.returncode, 2, result.stderr)
                        self.assertEqual(result.stderr, f"{script}: OUT {out} is the IN {picture}:"
                                                        " name another file\n")
                        self.assertEqual(picture.read_bytes(), ppm)
            result = subprocess.run(["python3", str(scripts / "ppm_to_png.py"),
                                     str(pathlib.Path(folder, "in.ppm")),
                                     str(pathlib.Path(folder, "out.png"))],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(pathlib.Path(folder, "out.png").read_bytes().startswith(b"\x89PNG"))
