"""The fetch of the public networks, given a package that is outside input: a member it lacks, a
FIFO, a link, a hard link or a folder in a member's place, members that climb out of the package. Each leaves that network out with its reason, and
the configure step neither stops nor waits. npm is a stand-in that hands over the package."""

import os
import pathlib
import stat
import subprocess
import tarfile
import tempfile
import textwrap
import unittest

SOURCE = pathlib.Path(os.environ["NEXO_SOURCE_DIR"])
CMAKE = os.environ.get("NEXO_CMAKE", "cmake")


def add_file(archive, name, data=b"not a network"):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    archive.addfile(info, __import__("io").BytesIO(data))


def add_special(archive, name, kind, target=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    archive.addfile(info)


def fetch_with(work, package):
    """Runs the fetch with npm handing over `package` for every package; the lines of
    NEXO_PUBLIC_NETWORKS_MISSING, after checking that the configure step went on."""
    npm = work / "bin" / "npm"
    npm.parent.mkdir()
    npm.write_text(textwrap.dedent(f"""\
        #!/bin/sh
        while [ $# -gt 0 ]; do
          if [ "$1" = --pack-destination ]; then cp {package} "$2/"; fi
          shift
        done
        """))
    npm.chmod(npm.stat().st_mode | stat.S_IEXEC)
    script = work / "run.cmake"
    script.write_text(
        'cmake_minimum_required(VERSION 3.25)\n'
        f'include({SOURCE}/cmake/PublicNetworks.cmake)\n'
        'foreach(line ${NEXO_PUBLIC_NETWORKS_MISSING})\n'
        '  message("MISSING ${line}")\n'
        'endforeach()\n')
    env = dict(os.environ, PATH=f"{npm.parent}:{os.environ['PATH']}")
    # A script's binary folder is the one it runs in.
    (work / "build").mkdir()
    return subprocess.run(
        [CMAKE, f"-DPROJECT_SOURCE_DIR={work / 'source'}", "-P", str(script)],
        cwd=work / "build", env=env, capture_output=True, text=True, timeout=120)


def missing_lines(done):
    return [line[len("MISSING "):] for line in done.stderr.splitlines()
            if line.startswith("MISSING ")]


class HostilePackageTest(unittest.TestCase):
    def test_members_that_climb_out_of_the_package_are_written_nowhere(self):
        # The extraction takes every member below a network's name with it: these name one of
        # the networks and then climb out, from the unpacking folder up to the test's own folder
        # and no further (six levels up), so that a fetch that lets them out writes nowhere else.
        climbs = ["package/face_detection_short_range.tflite/" + "../" * depth + "escape"
                  for depth in range(1, 7)]
        climbs += ["./package/face_detection_full_range.tflite/../../../../../../escaped",
                   "package//face_detection_full_range.tflite/../../../../../../escaped2",
                   "/package/face_detection_full_range.tflite/../../../../../../escaped3"]
        with tempfile.TemporaryDirectory() as work:
            work = pathlib.Path(work)
            package = work / "package.tgz"
            with tarfile.open(package, "w:gz") as archive:
                add_file(archive, "package/face_detection_short_range.tflite")
                add_file(archive, "package/face_detection_full_range.tflite")
                for name in climbs:
                    add_file(archive, name, b"written out of the package")
            done = fetch_with(work, package)
            self.assertEqual(done.returncode, 0, done.stderr)
            written = [str(p.relative_to(work)) for p in work.rglob("escape*")]
            self.assertEqual(written, [])
            missing = missing_lines(done)
            for network in ["face_detection_short_range", "face_detection_full_range"]:
                with self.subTest(network=network):
                    self.assertTrue(
                        any(line.endswith(f": {network}: its archive holds a member that climbs "
                                          "out of the package")
                            for line in missing), "\n".join(missing))

    def test_each_refused_member_leaves_its_network_out_with_the_reason(self):
        with tempfile.TemporaryDirectory() as work:
            work = pathlib.Path(work)
            package = work / "package.tgz"
            with tarfile.open(package, "w:gz") as archive:
                # The segmentation package: one network of the wrong bytes, the other absent.
                add_file(archive, "package/selfie_segmentation.tflite")
                # Face mesh: its blob's loader is a FIFO, which a read would wait on for ever.
                add_file(archive, "package/face_mesh_solution_packed_assets.data")
                add_special(archive, "package/face_mesh_solution_packed_assets_loader.js",
                            tarfile.FIFOTYPE)
                # Hands: the blob is a link out of the package, one network a link, one a folder.
                add_file(archive, "package/hands_solution_packed_assets_loader.js")
                add_special(archive, "package/hands_solution_packed_assets.data",
                            tarfile.SYMTYPE, "/etc/hostname")
                add_special(archive, "package/hand_landmark_lite.tflite", tarfile.SYMTYPE,
                            "/dev/zero")
                add_special(archive, "package/hand_landmark_full.tflite", tarfile.DIRTYPE)
                # Pose: hard links to files out of the package, which extracting would make and
                # which would then look regular: one network, and its blob's loader.
                outside = work / "outside.tflite"
                outside.write_bytes(b"a file of the machine's own")
                add_special(archive, "package/pose_landmark_lite.tflite", tarfile.LNKTYPE,
                            str(outside))
                add_file(archive, "package/pose_solution_packed_assets.data")
                add_special(archive, "package/pose_solution_packed_assets_loader.js",
                            tarfile.LNKTYPE, "../../../../../outside.tflite")
            done = fetch_with(work, package)
            self.assertEqual(done.returncode, 0, done.stderr)
            missing = missing_lines(done)
            expected = {
                "selfie_segmentation": "it does not match its pinned digest",
                "selfie_segmentation_landscape":
                    "the package has no selfie_segmentation_landscape.tflite",
                "face_landmark":
                    "face_mesh_solution_packed_assets_loader.js of the package is not a regular "
                    "file",
                "palm_detection_lite":
                    "hands_solution_packed_assets.data of the package is not a regular file",
                "hand_landmark_lite": "it is not a regular file in the package",
                "hand_landmark_full": "it is not a regular file in the package",
                # Refused as links, before anything read them: read, they would have been
                # hashed ("it does not match its pinned digest") or parsed as a loader.
                "pose_landmark_lite": "it is not a regular file in the package",
                "pose_detection":
                    "pose_solution_packed_assets_loader.js of the package is not a regular file",
            }
            for network, reason in expected.items():
                with self.subTest(network=network):
                    self.assertTrue(any(line.endswith(f": {network}: {reason}")
                                        for line in missing), "\n".join(missing))
            # Nothing but the regular files that matched reached the network folder.
            networks = work / "build" / "public_networks"
            self.assertEqual([p.name for p in networks.iterdir() if p.suffix == ".tflite"], [])


if __name__ == "__main__":
    unittest.main()
