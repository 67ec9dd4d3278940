"""The benchmark table's push measurements: what they read of ffprobe and of the wire, how they treat
the programs they start, and how the table shows their runs. Nothing here depends on how fast
anything runs."""

import json
import os
import pathlib
import socket
import subprocess
import sys
import contextlib
import io
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.environ["NEXO_SCRIPTS_DIR"])
import bench  # noqa: E402
import loss_bench  # noqa: E402
import person_clip  # noqa: E402
import ppm_to_png  # noqa: E402
import push_av_sync  # noqa: E402
import push_bench  # noqa: E402
import shed_bench  # noqa: E402
import versus_ort  # noqa: E402

TOOLS = pathlib.Path(os.environ["NEXO_TOOLS_DIR"])
BUILD = pathlib.Path(os.environ["NEXO_BUILD_DIR"])


class ParseProbeTest(unittest.TestCase):
    def test_reads_the_decoded_count_and_sorts_the_stamps(self):
        text = ("pts_time=0.067000\npts_time=0.000000\npts_time=N/A\npts_time=0.033000\n"
                "\nnb_read_frames=3\n")
        self.assertEqual(push_bench.parse_probe(text), (3, [0.0, 0.033, 0.067]))

    def test_no_count_when_ffprobe_gives_none(self):
        self.assertEqual(push_bench.parse_probe("nb_read_frames=N/A\n"), (None, []))


class CountFramesTest(unittest.TestCase):
    def test_counts_pictures_against_the_span_at_the_rate(self):
        # FLV keeps milliseconds, so 30 a second come 33 or 34 ms apart.
        steady = [round(i * 1000 / 30) / 1000 for i in range(61)]
        cases = (
            ("every picture", steady, 61, 61, 0),
            ("every other picture", steady[::2], 31, 61, 30),
            ("a gap of ten", steady[:20] + steady[30:], 51, 61, 10),
            # A picture more than the span holds is no negative drop.
            ("one more", steady, 62, 61, 0),
        )
        for name, stamps, decoded, sent, dropped in cases:
            with self.subTest(name):
                figures = push_bench.count_frames(decoded, stamps, 30)
                self.assertEqual((figures["sent"], figures["dropped"]), (sent, dropped))
        self.assertAlmostEqual(push_bench.count_frames(61, steady, 30)["fps"], 30.0)

    def test_a_push_that_ends_behind_the_camera_counts_the_pictures_of_its_length(self):
        # Two seconds of pictures given, the last of which never reached the recording.
        steady = [round(i * 1000 / 30) / 1000 for i in range(31)]
        for seconds, sent in ((0.0, 31), (1.0, 31), (2.0, 60)):
            with self.subTest(seconds=seconds):
                figures = push_bench.count_frames(31, steady, 30, seconds)
                self.assertEqual((figures["sent"], figures["dropped"]), (sent, sent - 31))

    def test_a_recording_without_a_span_is_unmeasured(self):
        for decoded, stamps in ((None, [0.0, 1.0]), (0, [0.0, 1.0]), (1, [0.5]), (2, [0.5, 0.5])):
            with self.subTest(stamps=stamps), self.assertRaises(push_bench.Unmeasured):
                push_bench.count_frames(decoded, stamps, 30)


class PushTargetsTest(unittest.TestCase):
    def test_the_last_status_line_tells_the_drops(self):
        printed = ('{"time":0.5,"event":"connecting","to":"x"}\nnot json\n'
                   '{"time":1,"event":"status","fps":30,"drops":2}\n'
                   '{"time":2,"event":"status","fps":29,"drops":5}\n{"time":2.1,"event":"gesture"}\n')
        self.assertEqual(push_bench.last_drops(printed), 5)
        self.assertIsNone(push_bench.last_drops('{"event":"connecting"}\n'))

    def test_each_push_is_held_to_its_targets(self):
        face = {"cpu_ms_per_picture": 35.0, "recorded_percent": 96.0, "recorded": 346,
                "drops": 4, "sent": 360, "accounted_percent": 97.2, "load_average": 2.0}
        plain = {"cpu_ms_per_picture": 35.0, "recorded": 360, "sent": 360, "load_average": 2.0}
        nv12_plain = dict(plain, cpu_ms_per_picture=15.0, drops=0, accounted_percent=100.0)
        table = bench.Table({"Push720p/Face": face, "Push720p/Plain": plain,
                             "Push720p/Nv12Plain": nv12_plain,
                             "Push720p/ExternalPlain": {"error_occurred": True,
                                                        "error_message": "no nginx"}})
        bench.push_target_rows(table)
        verdicts = lambda work: [row[3] for row in table.rows if row[0] == "720p push " + work]
        # The processor time, the share recorded and what the drops account for.
        self.assertEqual(verdicts("of a portrait with the six face effects, camera mode"),
                         ["meets", "MISSES", "meets"])
        # Over 20 ms, and no drops told.
        self.assertEqual(verdicts("without effects, camera mode"), ["MISSES", "-"])
        self.assertEqual(verdicts("without effects, external mode"), ["-"])
        self.assertEqual(verdicts("without effects, NV12 camera mode"), ["meets", "meets"])
        self.assertEqual(verdicts("of a portrait with the six face effects, NV12 camera mode"),
                         ["-"])

    def test_only_the_nv12_camera_asks_the_file_camera_for_nv12(self):
        with mock.patch.dict(push_bench.os.environ, {"NEXO_FILE_CAMERA_NV12": "1"}):
            for source in (push_bench.CAMERA, push_bench.NV12_CAMERA, push_bench.EXTERNAL):
                with self.subTest(source):
                    environment = push_bench.push_environment(pathlib.Path("/folder"), source)
                    self.assertEqual(environment.get("NEXO_FILE_CAMERA_NV12"),
                                     "1" if source == push_bench.NV12_CAMERA else None)
                    self.assertEqual(environment["HOME"], "/folder")


    def test_the_pushes_beside_busy_processes_are_held_to_their_own_share(self):
        face = {"cpu_ms_per_picture": 35.0, "recorded_percent": 98.0, "recorded": 353,
                "drops": 7, "sent": 360, "accounted_percent": 100.0, "load_average": 2.0}
        busy_face = dict(face, recorded_percent=75.0, recorded=270, drops=80,
                         accounted_percent=97.2, last_second="/results/busyface-last-second.png")
        busy_body = dict(face, recorded_percent=85.0, recorded=306, drops=54,
                         last_second_unkept="ffmpeg cannot take a picture of it: bad")
        table = bench.Table({"Push720p/Face": face, "Push720p/BusyFace": busy_face,
                             "Push720p/ExternalBusyBody": busy_body,
                             "Push720p/Nv12BusyFace": {"error_occurred": True,
                                                       "error_message": "no taskset"}})
        bench.push_target_rows(table)
        rows = lambda work: [row[1:] for row in table.rows if row[0] == "720p push " + work]
        busy = "of a portrait with the six face effects, camera mode, beside two busy processes"
        recorded, picture, accounted = rows(busy)
        self.assertEqual(recorded[0], "75.0 % recorded, 35.0 ms a picture, load 2.0")
        self.assertEqual((recorded[1], recorded[2]),
                         (">= 80 % recorded beside two busy processes on the same 4 cores",
                          "MISSES"))
        # The picture cannot be judged by the script: the row says where it is.
        self.assertIn("busyface-last-second.png", picture[0])
        self.assertEqual(picture[2], "-")
        self.assertEqual(accounted[2], "meets")
        body = rows("of a person with body shaping of four parts and gestures, external mode, "
                    "beside two busy processes")
        self.assertEqual([row[2] for row in body], ["meets", "-", "meets"])
        self.assertEqual(body[1][0], "not measured: ffmpeg cannot take a picture of it: bad")
        self.assertEqual(rows("of a portrait with the six face effects, NV12 camera mode, beside "
                              "two busy processes")[0][0], "not measured: no taskset")
        # Every push with effects has its row beside busy processes, measured or not.
        self.assertEqual(sum(row[0].endswith("beside two busy processes") and
                             row[1].startswith("not measured: no push benchmark")
                             for row in table.rows), 3)
        self.assertEqual({name for name, _, effects, busy in push_bench.RUNS if busy},
                         {f"Push720p/{mode}Busy{kind}" for mode in ("", "Nv12", "External")
                          for kind in ("Face", "Body")})


class BusyPushTest(unittest.TestCase):
    """The processes that spin beside a push: on its own cores, and ended with it."""

    class Server:
        def __init__(self, folder):
            self.folder = folder

        def url(self, stream):
            return "rtmp://127.0.0.1:1/live/" + stream

    @unittest.skipUnless(push_bench.shutil.which("taskset"), "no taskset")
    def test_the_busy_processes_share_the_pushs_cores_and_end_with_it(self):
        cpus = ",".join(map(str, sorted(os.sched_getaffinity(0))[:push_bench.PUSH_CORES]))
        with tempfile.TemporaryDirectory() as folder:
            folder = pathlib.Path(folder)
            # A stand-in for nexo-push that notes the processes its bench started beside it (not
            # those of another bench that may run at the same time), then fails.
            push = folder / "nexo-push"
            push.write_text("#!/bin/sh\nsleep 0.5\nps -o args= --ppid $PPID > \"$HOME/seen\"\n"
                            "echo 'the server cannot be reached' >&2\nexit 4\n")
            push.chmod(0o755)
            paths = {"nexo-push": push, "ffprobe": folder / "none", "lookup": folder / "none",
                     "ffmpeg": folder / "none"}
            with mock.patch.dict(os.environ, {"NEXO_BENCH_CPUS": cpus}), \
                    started_processes() as started, \
                    self.assertRaisesRegex(push_bench.Unmeasured, "exit 4: the server"):
                push_bench.measure("Push720p/BusyFace", push_bench.CAMERA, "face", paths,
                                   self.Server(folder), folder / "clip.y4m", 1, busy=2,
                                   keep=folder / "results")
            seen = (folder / "seen").read_text().splitlines()
            self.assertEqual(sum(line.endswith(push_bench.SPIN) for line in seen), 2)
        spinners = [process for process in started if process.args[-1] == push_bench.SPIN]
        self.assertEqual(len(spinners), 2)
        self.assertTrue(all(process.args[:3] == ["taskset", "-c", cpus] for process in spinners))
        self.assertTrue(all(gone(process.pid) for process in started))


class ShedLevelsTest(unittest.TestCase):
    def test_reads_the_level_of_each_status_line_and_each_second_of_the_log(self):
        printed = ('{"event":"pushStarted"}\nnot json\n{"event":"status","fps":30}\n'
                   '{"event":"status","fps":29,"shed":2}\n{"event":"status","fps":30,"shed":1}\n')
        self.assertEqual(shed_bench.status_levels(printed), [0, 2, 1])
        self.assertEqual(shed_bench.shares([0, 2, 1, 2]), [25.0, 25.0, 50.0])
        with tempfile.TemporaryDirectory() as folder:
            log = pathlib.Path(folder, "Zorv_WEND_Log", "push.log")
            log.parent.mkdir()
            # As the library logs a second, with the backlog's change and without it.
            log.write_text(
                "16:34:26 [V] (video_render_context.cc:162): [VideoRender]drawing budget: 63 "
                "pictures, 15.02 waiting on average, 32 at most, backlog -32 besides the longest "
                "picture: level 1\n"
                "16:34:27 [D] (audio_encoder_plugin.cc:133): [a_encode]data process\n"
                "16:34:27 [V] (video_render_context.cc:162): [VideoRender]drawing budget: 30 "
                "pictures, 0.00 waiting on average, 0 at most: level 0\n")
            seconds = shed_bench.budget_seconds(folder)
        self.assertEqual([(s["pictures"], s["mean_waiting"], s["most_waiting"], s["level"])
                          for s in seconds], [(63, 15.02, 32, 1), (30, 0.0, 0, 0)])


class RetimeClipTest(unittest.TestCase):
    def test_sets_the_rate_and_keeps_the_rest(self):
        cases = (
            (b"YUV4MPEG2 W4 H2 F20:1 Ip C420jpeg\n", b"YUV4MPEG2 W4 H2 F30:1 Ip C420jpeg\n"),
            (b"YUV4MPEG2 W4 H2 C420jpeg\n", b"YUV4MPEG2 W4 H2 C420jpeg F30:1\n"),
        )
        frames = b"FRAME\n" + bytes(range(12)) + b"FRAME\n" + bytes(12)
        with tempfile.TemporaryDirectory() as folder:
            source, copy = pathlib.Path(folder, "in.y4m"), pathlib.Path(folder, "out.y4m")
            for header, expected in cases:
                with self.subTest(header):
                    source.write_bytes(header + frames)
                    push_bench.retime_clip(source, copy, 30)
                    self.assertEqual(copy.read_bytes(), expected + frames)

            source.write_bytes(b"RIFF\x00\x00\x00\x00WAVE\n")
            with self.assertRaises(push_bench.Unmeasured):
                push_bench.retime_clip(source, copy, 30)


def python_child(code):
    return [sys.executable, "-c", code]


@contextlib.contextmanager
def started_processes():
    """Every process that the scripts start meanwhile."""
    started = []
    real_popen = subprocess.Popen

    def popen(*args, **kwargs):
        started.append(real_popen(*args, **kwargs))
        return started[-1]

    with mock.patch.object(push_bench.subprocess, "Popen", popen):
        yield started


def gone(pid):
    """Whether no process, not even an unreaped one, has this id."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


class RunPushTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.errors = pathlib.Path(self.folder.name, "push.err")

    def tearDown(self):
        self.folder.cleanup()

    def test_counts_the_processor_time_of_every_thread(self):
        spin = ("import threading, time\n"
                "def spin():\n"
                "    end = time.thread_time() + 0.2\n"
                "    while time.thread_time() < end: pass\n"
                "threads = [threading.Thread(target=spin) for _ in range(2)]\n"
                "[t.start() for t in threads]; [t.join() for t in threads]\n")
        wall, processor = push_bench.run_push(python_child(spin), None, self.errors, 60)
        self.assertGreaterEqual(processor, 0.35)
        self.assertGreater(wall, 0)

    def test_a_failed_push_names_its_last_complaint(self):
        fail = "import sys; sys.stderr.write('first\\nlast\\n'); sys.exit(3)"
        with self.assertRaisesRegex(push_bench.Unmeasured, "exit 3: last$"):
            push_bench.run_push(python_child(fail), None, self.errors, 60)

    def test_a_push_that_does_not_end_is_killed_and_reaped(self):
        with started_processes() as started:
            with self.assertRaisesRegex(push_bench.Unmeasured, "did not end"):
                push_bench.run_push(python_child("import time; time.sleep(600)"), None,
                                    self.errors, 0.2)
        self.assertTrue(gone(started[0].pid))


@unittest.skipUnless((TOOLS / "bin" / "nginx").is_file(), "no nginx in the build's tools")
class NginxTest(unittest.TestCase):
    def test_listens_on_loopback_and_ends_by_its_own_id(self):
        with tempfile.TemporaryDirectory() as folder:
            with push_bench.Nginx(TOOLS, pathlib.Path(folder)) as server:
                pid = server.process.pid
                socket.create_connection(("127.0.0.1", server.port), timeout=10).close()
                self.assertTrue(server.url("x").startswith(f"rtmp://127.0.0.1:{server.port}/"))
            self.assertTrue(gone(pid))
            self.assertIsNone(server.process)

    def test_moves_to_another_port_when_one_is_taken(self):
        with socket.socket() as taken, tempfile.TemporaryDirectory() as folder:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            ports = iter([taken.getsockname()[1], push_bench.free_port()])
            with mock.patch.object(push_bench, "free_port", lambda: next(ports)):
                with push_bench.Nginx(TOOLS, pathlib.Path(folder)) as server:
                    self.assertNotEqual(server.port, taken.getsockname()[1])

    def test_waits_for_every_client_to_leave(self):
        log = "client connected\nclient connected\n disconnect, client: 1\n"
        self.assertEqual(push_bench.count_clients(log), 1)
        self.assertEqual(push_bench.count_clients(log + " disconnect, client: 2\n"), 0)


class MeasureAllTest(unittest.TestCase):
    # Each file that a push needs, by the name that the table gives it when it is missing.
    FILES = {
        "release/bin/nexo-push": "nexo-push",
        "release/bellis_res/lookups/identity.png": "lookup",
        "tools/bin/ffprobe": "ffprobe",
        "tools/bin/nginx": "nginx",
        "tools/lib/ngx_rtmp_module.so": "ngx_rtmp_module.so",
        "tools/media/cockatoo.y4m": "clip",
    }

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.folder.name)
        for file in self.FILES:
            (self.root / file).parent.mkdir(parents=True, exist_ok=True)
            (self.root / file).write_bytes(b"YUV4MPEG2 W2 H2 F20:1\nFRAME\n123456")

    def tearDown(self):
        self.folder.cleanup()

    def measure_all(self):
        runs = push_bench.measure_all(self.root / "release", self.root / "tools", 1)
        self.assertEqual([run["name"] for run in runs], [run[0] for run in push_bench.RUNS])
        self.assertTrue(all(run["error_occurred"] for run in runs))
        return {run["error_message"] for run in runs}

    def test_every_run_names_what_is_missing(self):
        for file, name in self.FILES.items():
            with self.subTest(file):
                (self.root / file).rename(self.root / "aside")
                self.assertEqual(self.measure_all(), {"no " + name})
                (self.root / "aside").rename(self.root / file)

    def test_the_body_and_face_runs_alone_need_the_photographs_and_ffmpeg(self):
        paths, missing = push_bench.find_paths(self.root / "release", self.root / "tools")
        self.assertEqual(missing, [])
        self.assertEqual(push_bench.find_person_paths(paths, self.root / "tools"),
                         ["no photograph", "no portrait", "no ffmpeg"])

    def test_a_server_that_does_not_start_marks_every_run(self):
        nginx = self.root / "tools/bin/nginx"
        nginx.write_text("#!/bin/sh\necho 'bind() failed' >&2\nexit 1\n")
        nginx.chmod(0o755)
        (reason,) = self.measure_all()
        self.assertTrue(reason.startswith("nginx does not start"), reason)


class PushScriptExitTest(unittest.TestCase):
    """How the push measurements end: with 1 and a line that says why when nothing was measured
    (before, with 0 as if all had been measured), and their results still written for bench.py's
    table."""

    def test_a_script_that_measured_nothing_ends_with_1_and_says_why(self):
        with tempfile.TemporaryDirectory() as folder:
            build = pathlib.Path(folder) / "release"
            build.mkdir()
            for script, name in ((push_bench, "push_bench"), (loss_bench, "loss_bench")):
                with self.subTest(name):
                    out = pathlib.Path(folder) / f"{name}.json"
                    with contextlib.redirect_stdout(io.StringIO()) as printed, \
                            contextlib.redirect_stderr(io.StringIO()) as err:
                        code = script.main([str(build), f"--out={out}"])
                    self.assertEqual(code, 1)
                    runs = json.loads(out.read_text())["benchmarks"]
                    self.assertTrue(runs)
                    self.assertTrue(all(run["error_occurred"] for run in runs))
                    reasons = "; ".join(dict.fromkeys(run["error_message"] for run in runs))
                    self.assertIn("no nexo-push", reasons)
                    self.assertEqual(err.getvalue(), f"{name}: nothing was measured: {reasons}\n")
                    for run in runs:
                        self.assertIn(f"{run['name']}: not measured: ", printed.getvalue())
                    # bench.py reads them into its table as runs not measured, with the reason.
                    table = bench.Table(bench.load_results(pathlib.Path(folder)))
                    self.assertEqual(table.push_run(runs[0]["name"]),
                                     (None, runs[0]["error_message"]))

    def test_a_script_that_measured_one_run_ends_with_0(self):
        runs = [push_bench.entry("A", {"figure": 1}), push_bench.entry("B", reason="no clip")]
        for measured in (runs, runs[:1]):
            with tempfile.TemporaryDirectory() as folder, \
                    contextlib.redirect_stdout(io.StringIO()), \
                    contextlib.redirect_stderr(io.StringIO()) as err:
                code = push_bench.command_line(
                    [folder, f"--out={folder}/a.json"], "", "a.json",
                    lambda build, tools, seconds: measured, lambda run: "measured")
            self.assertEqual(code, 0)
            self.assertEqual(err.getvalue(), "")
        with tempfile.TemporaryDirectory() as folder, \
                contextlib.redirect_stdout(io.StringIO()), \
                contextlib.redirect_stderr(io.StringIO()) as err:
            code = push_bench.command_line([folder, f"--out={folder}/a.json"], "", "a.json",
                                           lambda build, tools, seconds: [], lambda run: "")
        self.assertEqual(code, 1)
        self.assertEqual(err.getvalue(), "a: nothing was measured: no run\n")


    def test_a_shed_bench_that_measured_nothing_ends_with_1_and_says_why(self):
        unmeasured = push_bench.Unmeasured("clip.y4m is no Y4M file")
        found = ({"clip": "clip.y4m"}, [])
        with tempfile.TemporaryDirectory() as folder, \
                mock.patch.object(push_bench, "find_paths", return_value=found), \
                mock.patch.object(push_bench, "find_person_paths", return_value=[]), \
                mock.patch.object(push_bench, "retime_clip", side_effect=unmeasured), \
                contextlib.redirect_stdout(io.StringIO()) as printed, \
                contextlib.redirect_stderr(io.StringIO()) as err:
            out = pathlib.Path(folder, "shed.json")
            self.assertEqual(shed_bench.main([folder, f"--out={out}"]), 1)
            self.assertEqual(json.loads(out.read_text())["runs"], [])
        self.assertEqual(printed.getvalue(), "not measured: clip.y4m is no Y4M file\n")
        self.assertEqual(err.getvalue(), "shed_bench: nothing was measured: no push ran\n")

    def test_an_out_that_the_pushes_read_is_refused_before_anything_runs(self):
        # Before, the figures went over the clip (or the program, or the photographs) at the end.
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            clip = root / "tools" / push_bench.CLIP
            program = root / "release/bin/nexo-push"
            for path in (clip, program):
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(b"kept")
            (root / "linked.y4m").symlink_to(clip)
            cases = [(push_bench.main, clip), (push_bench.main, root / "linked.y4m"),
                     (loss_bench.main, clip), (loss_bench.main, program),
                     (shed_bench.main, program)]
            for script, out in cases:
                with self.subTest(script=script.__module__, out=out.name), \
                        mock.patch.object(push_bench, "Nginx") as nginx, \
                        contextlib.redirect_stdout(io.StringIO()), \
                        contextlib.redirect_stderr(io.StringIO()) as err:
                    with self.assertRaises(SystemExit) as exit:
                        script([str(root / "release"), f"--out={out}"])
                    self.assertEqual(exit.exception.code, 2)
                    self.assertIn(f"--out {out} is ", err.getvalue())
                    self.assertIn("which the pushes read: name another file", err.getvalue())
                    nginx.assert_not_called()
                    self.assertEqual(clip.read_bytes(), b"kept")
                    self.assertEqual(program.read_bytes(), b"kept")
            # The pushes over a link between namespaces are measured as root alone; the
            # command line is read before anything else.
            script = pathlib.Path(os.environ["NEXO_SCRIPTS_DIR"]) / "falling_link.py"
            for out in (clip, program):
                with self.subTest(script="falling_link", out=out.name):
                    result = subprocess.run(
                        [sys.executable, str(script), str(root / "release"), f"--out={out}"],
                        capture_output=True, text=True, timeout=60)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(f"--out {out} is {out.resolve()}, which the pushes read: "
                                  "name another file", result.stderr)
                    self.assertEqual(clip.read_bytes(), b"kept")
                    self.assertEqual(program.read_bytes(), b"kept")


class BenchRunTest(unittest.TestCase):
    """What bench.py does around the programs it runs: its exit code and the cores it pins to."""

    def test_a_failing_program_fails_the_run_and_the_others_still_run(self):
        with tempfile.TemporaryDirectory() as folder:
            build = pathlib.Path(folder)
            programs = build / "bench/bin"
            programs.mkdir(parents=True)
            for name, code in (("a_bench", 3), ("b_bench", 0)):
                (programs / name).write_text(f"#!/bin/sh\ntouch \"$0.ran\"\nexit {code}\n")
                (programs / name).chmod(0o755)
            with mock.patch.object(bench, "run_pushes", return_value=[]), \
                    mock.patch.object(bench, "run_versus_ort", return_value=[]), \
                    contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(bench.main([str(build)]), 1)
                (programs / "a_bench").write_text("#!/bin/sh\nexit 0\n")
                self.assertEqual(bench.main([str(build)]), 0)
            self.assertTrue((programs / "b_bench.ran").exists())

    @unittest.skipUnless(bench.shutil.which("taskset"), "no taskset")
    def test_the_programs_run_on_the_chosen_cores_and_keep_their_files_in_the_build(self):
        core = str(min(os.sched_getaffinity(0)))
        with tempfile.TemporaryDirectory() as folder:
            build = pathlib.Path(folder)
            programs = build / "bench/bin"
            programs.mkdir(parents=True)
            (programs / "a_bench").write_text(
                "#!/bin/sh\ngrep Cpus_allowed_list /proc/self/status > \"$0.seen\"\n"
                "echo \"$HOME\" >> \"$0.seen\"\n")
            (programs / "a_bench").chmod(0o755)
            with mock.patch.dict(os.environ, {"NEXO_BENCH_CPUS": core}), \
                    contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(bench.run_programs(programs, build / "bench/results"), [])
            cores, home = (programs / "a_bench.seen").read_text().splitlines()
            self.assertEqual(cores.split()[-1], core)
            self.assertTrue(pathlib.Path(home).is_relative_to(build))

    def test_a_net_that_is_not_compared_is_refused_before_anything_runs(self):
        err = io.StringIO()
        with mock.patch.object(bench, "run_programs") as programs, \
                mock.patch.object(bench, "run_versus_ort") as versus, \
                contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(bench.main(["--versus-ort", "--only=hand_landmark_lite,hand_lite"]), 2)
        programs.assert_not_called()
        versus.assert_not_called()
        self.assertIn("no comparison net named hand_lite", err.getvalue())
        self.assertIn("hand_landmark_lite", err.getvalue())

    def test_a_flag_it_cannot_use_is_refused_before_anything_runs(self):
        for argv in (["--help"], ["--bogus"], ["build/release", "--versus"], ["one", "two"]):
            with self.subTest(argv=argv):
                out, err = io.StringIO(), io.StringIO()
                with mock.patch.object(bench, "run_programs") as programs, \
                        mock.patch.object(bench, "run_versus_ort") as versus, \
                        contextlib.redirect_stderr(err), contextlib.redirect_stdout(out):
                    code = bench.main(argv)
                programs.assert_not_called()
                versus.assert_not_called()
                if argv == ["--help"]:
                    self.assertEqual(code, 0)
                    self.assertIn("--versus-ort", out.getvalue())
                else:
                    self.assertEqual(code, 2)
                    self.assertIn(argv[-1], err.getvalue())

    def test_pins_to_the_last_cores_the_process_may_use(self):
        with mock.patch.dict(os.environ, {"NEXO_BENCH_CPUS": ""}), \
                mock.patch("os.sched_getaffinity", return_value={9, 2, 3, 8, 0, 1}):
            self.assertEqual(versus_ort.versus_cpus(4), "2,3,8,9")
            self.assertEqual(versus_ort.versus_cpus(1), "2")
        with mock.patch.dict(os.environ, {"NEXO_BENCH_CPUS": "4-5,7"}):
            self.assertEqual(versus_ort.versus_cpus(4), "4,5,7")
            self.assertEqual(versus_ort.versus_cpus(4, 0.01), "4,5,7")

    def test_a_round_takes_the_idlest_of_the_usable_cores(self):
        before = {0: 100, 1: 100, 2: 100, 3: 100, 4: 100}
        # Cores 1 and 4 were busy, core 0 may not be used; among the idle the last are taken.
        after = {0: 120, 1: 101, 2: 120, 3: 120, 4: 105}
        with mock.patch.dict(os.environ, {"NEXO_BENCH_CPUS": ""}), \
                mock.patch("os.sched_getaffinity", return_value={1, 2, 3, 4}):
            self.assertEqual(versus_ort.idlest_cpus(2, before, after), [2, 3])
            self.assertEqual(versus_ort.idlest_cpus(3, before, after), [2, 3, 4])
            self.assertEqual(versus_ort.idlest_cpus(2, before, dict(before)), [3, 4])
            self.assertEqual(versus_ort.idlest_cpus(2, {}, after), [3, 4])
            with mock.patch.object(versus_ort, "idle_times", side_effect=[before, after]), \
                    mock.patch("time.sleep"):
                self.assertEqual(versus_ort.versus_cpus(2, 0.1), "2,3")
        self.assertTrue(versus_ort.idle_times())

    def test_others_share_is_the_busy_time_beyond_the_runs_own(self):
        ticks = os.sysconf("SC_CLK_TCK")
        before = {2: (0, 0), 3: (0, 0), 4: (0, 0)}
        # Two cores for a second: one busy all of it, the other half, of which the run took 1 s.
        after = {2: (0, ticks), 3: (ticks // 2, ticks // 2), 4: (ticks, 0)}
        self.assertAlmostEqual(versus_ort.others_share("2,3", before, after, 1.0, 1.0), 0.25, 2)
        self.assertEqual(versus_ort.others_share("4", before, after, 1.0, 0.2), 0.0)
        self.assertIsNone(versus_ort.others_share("5", before, after, 1.0, 0.2))
        self.assertTrue(versus_ort.cpu_ticks())

    def test_rounds_give_the_median_ratio_and_its_spread(self):
        def run(ms, load=5.0):
            return {"median_ms": ms, "load_ms": load}
        # One round met a burst of load on Tavro's side, another on ONNX Runtime's.
        rounds = [("1", run(2.0), run(4.0)), ("2", run(9.0), run(4.5)), ("1", run(2.2), run(4.4)),
                  ("3", run(2.1), run(20.0)), ("1", run(2.4), run(4.0, 3.0))]
        figures = versus_ort.summarise_rounds(rounds)
        self.assertAlmostEqual(figures["ratio"], 0.5)
        self.assertAlmostEqual(figures["ratio_low"], 2.1 / 20.0)
        self.assertAlmostEqual(figures["ratio_high"], 2.0)
        self.assertAlmostEqual(figures["tavro_ms"], 2.2)
        self.assertAlmostEqual(figures["ort_ms"], 4.4)
        self.assertEqual((figures["rounds"], figures["ort_load_ms"]), (5, 3.0))
        self.assertEqual(figures["cpus"], ["1", "2", "3"])
        self.assertEqual(figures["clean_rounds"], 5)
        self.assertIsNone(versus_ort.summarise_rounds(rounds + [("1", None, run(4.0))]))
        self.assertIsNone(versus_ort.summarise_rounds([]))

    def test_contended_rounds_are_left_out_when_enough_are_clean(self):
        def run(ms, others):
            return {"median_ms": ms, "load_ms": 1.0, "others": others}
        clean = [("1", run(2.0, 0.0), run(4.0, 0.05)), ("1", run(2.4, None), run(4.0, 0.0)),
                 ("1", run(2.2, 0.02), run(4.0, 0.1))]
        contended = [("2", run(8.0, 0.4), run(4.0, 0.0)), ("2", run(9.0, 0.0), run(4.0, 0.3)),
                     ("2", run(7.0, 0.5), run(4.0, 0.5))]
        figures = versus_ort.summarise_rounds(clean + contended)
        self.assertEqual((figures["clean_rounds"], figures["rounds"]), (3, 6))
        self.assertAlmostEqual(figures["ratio"], 0.55)
        self.assertAlmostEqual(figures["ratio_high"], 0.6)
        # Other programs' share of the pinned cores, over both runs of the rounds counted.
        self.assertAlmostEqual(figures["others"], 0.01)
        # With fewer clean rounds than that, every round counts.
        figures = versus_ort.summarise_rounds(clean[:2] + contended)
        self.assertEqual(figures["clean_rounds"], 2)
        self.assertAlmostEqual(figures["ratio_high"], 9.0 / 4.0)
        self.assertAlmostEqual(figures["others"], 0.025)

    def test_load_on_the_cores_outside_the_pin_makes_a_round_contended(self):
        ticks = os.sysconf("SC_CLK_TCK")
        before = {2: (0, 0), 3: (0, 0), 4: (0, 0), 5: (0, 0)}
        # Over two seconds core 4 was busy all the time and core 5 half of it: 1.5 cores' worth.
        after = {2: (0, 2 * ticks), 3: (2 * ticks, 0), 4: (0, 2 * ticks), 5: (ticks, ticks)}
        self.assertAlmostEqual(versus_ort.busy_elsewhere("2,3", before, after, 2.0), 1.5, 2)
        self.assertAlmostEqual(versus_ort.busy_elsewhere("2,3,4", before, after, 2.0), 0.5, 2)
        self.assertIsNone(versus_ort.busy_elsewhere("2,3,4,5", before, after, 2.0))

        def run(ms, elsewhere, level="avx2-fma"):
            return {"median_ms": ms, "load_ms": 1.0, "others": 0.0, "busy_elsewhere": elsewhere,
                    "cpu": level}
        quiet = [("1", run(2.0, 0.2), run(4.0, None)), ("1", run(2.2, 0.0), run(4.0, 1.0)),
                 ("1", run(2.4, 0.5), run(4.0, 0.1))]
        busy = [("1", run(9.0, 6.0), run(4.0, 0.0)), ("1", run(2.0, 0.0), run(8.0, 10.0))]
        figures = versus_ort.summarise_rounds(quiet + busy)
        self.assertEqual((figures["clean_rounds"], figures["rounds"]), (3, 5))
        self.assertAlmostEqual(figures["ratio"], 0.55)
        self.assertEqual(figures["level"], "avx2-fma")
        self.assertAlmostEqual(figures["busy_elsewhere"], 0.15)

    def test_names_the_processor(self):
        self.assertNotEqual(versus_ort.processor_model(), "")

    def test_each_targeted_net_stands_beside_its_target_on_each_number_of_threads(self):
        def figures(ratio):
            return {"tavro_ms": ratio, "ort_ms": 1.0, "ratio": ratio, "ratio_low": ratio,
                    "ratio_high": ratio, "rounds": 9, "clean_rounds": 9, "tavro_load_ms": 1.0,
                    "ort_load_ms": 1.0, "cpus": ["0"], "level": "avx2-fma", "difference": 0.0,
                    "busy_elsewhere": 0.0, "others": 0.25}
        nets = {"mobilenet_v2": {"multiply_adds": 3e8, "1": figures(1.0), "4": figures(0.81)},
                "face_landmark": {"multiply_adds": 3e7, "1": figures(1.2)},
                "conv1x1_stack": {"multiply_adds": 2e8, "1": figures(2.0), "4": figures(2.0)},
                "pose_detection": {"missing": "the build did not fetch and convert it"}}
        with tempfile.TemporaryDirectory() as folder:
            pathlib.Path(folder, "versus_ort.json").write_text(json.dumps({"nets": nets}))
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                versus_ort.print_versus_ort(pathlib.Path(folder))
        lines = printed.getvalue().splitlines()
        header = next(line for line in lines if line.startswith("net (multiply-adds)"))
        self.assertIn("target: <= 1x on 1, <= 0.8x on 4", header)
        cells = {line.split(" | ")[0].split(" (")[0].strip(): [c.strip() for c in line.split(" | ")]
                 for line in lines if " | " in line}
        title = {net.name: net.title for net in versus_ort.NETS}
        self.assertEqual(cells[title["mobilenet_v2"]][3], "meets / MISSES")
        self.assertEqual(cells[title["face_landmark"]][2:4], ["not measured", "MISSES / not measured"])
        self.assertEqual(cells[title["conv1x1_stack"]][3], "figure")
        self.assertIn("not measured: the build did not fetch", cells[title["pose_detection"]][1])
        # A program pinned beside the runs shows as its share of the pinned cores.
        self.assertIn("share of the pinned cores' time, median: 25%", printed.getvalue())

    def test_a_run_that_prints_no_figures_failed(self):
        for printed in ("", "warming up\n", '{"median_ms": 2.0, "load_ms": 1.0}\ntrailing words\n',
                        "[1, 2]\n"):
            with self.subTest(printed=printed), contextlib.redirect_stderr(io.StringIO()) as err:
                code = f"import sys; sys.stdout.write({printed!r})"
                self.assertIsNone(versus_ort.timed_run(python_child(code), cpus="0"))
                self.assertIn("no figures", err.getvalue())
        code = 'print("loading"); print(\'{"median_ms": 2.0, "load_ms": 1.0}\')'
        self.assertEqual(versus_ort.timed_run(python_child(code))["median_ms"], 2.0)

    def test_onnx_runtime_is_fetched_once_into_the_build_tree_alone(self):
        with tempfile.TemporaryDirectory() as folder:
            folder = pathlib.Path(folder)
            # A stand-in for npm that fills its cache and installs the package where it runs.
            npm = folder / "bin" / "npm"
            npm.parent.mkdir()
            npm.write_text(
                "#!/bin/sh\necho \"$@\" >> \"$NEXO_NPM_CALLS\"\n"
                "mkdir -p \"${npm_config_cache:-$HOME/.npm}/_cacache\" node_modules/onnxruntime-node\n"
                "echo '{}' > node_modules/onnxruntime-node/package.json\n")
            npm.chmod(0o755)
            (folder / "home").mkdir()
            calls = folder / "calls"
            environment = {"PATH": f"{npm.parent}:{os.environ['PATH']}", "HOME": str(folder / "home"),
                           "NEXO_NPM_CALLS": str(calls)}
            # The build tree as bench.py is given it, relative to where it runs.
            where = os.getcwd()
            os.chdir(folder)
            try:
                with mock.patch.dict(os.environ, environment):
                    for _ in range(2):
                        modules, why = versus_ort.install_onnx_runtime(pathlib.Path("build"))
                        self.assertEqual((modules, why),
                                         (pathlib.Path("build/bench/onnxruntime/node_modules"),
                                          None))
            finally:
                os.chdir(where)
            self.assertEqual(len(calls.read_text().splitlines()), 1)
            self.assertIn("--ignore-scripts", calls.read_text())
            self.assertEqual(list((folder / "home").iterdir()), [])
            self.assertEqual(sorted(p.name for p in (folder / "build/bench/onnxruntime").iterdir()),
                             ["node_modules", "package.json"])


@unittest.skipUnless(
    (BUILD / "bench/tools/tavro_versus_ort").is_file() and
    (BUILD / "bench/onnxruntime/node_modules/onnxruntime-node/package.json").is_file() and
    versus_ort.shutil.which("node") and versus_ort.shutil.which("taskset"),
    "no tavro_versus_ort, or ONNX Runtime not installed by a run of the comparison")
class VersusRunTest(unittest.TestCase):
    def test_a_round_of_both_engines_leaves_nothing_in_the_temporary_folder(self):
        with tempfile.TemporaryDirectory() as nets, tempfile.TemporaryDirectory() as scratch:
            tool = BUILD / "bench/tools/tavro_versus_ort"
            subprocess.run([str(tool), "write", nets], check=True, stdout=subprocess.DEVNULL)
            with mock.patch.dict(os.environ, {"TMPDIR": scratch}):
                env = versus_ort.ort_environment(BUILD / "bench/onnxruntime/node_modules")
                _, rounds = versus_ort.time_net(tool, pathlib.Path(nets, "conv1x1_stack"), env,
                                                1, rounds=1)
            ((_, tavro, ort),) = rounds
            self.assertIsNotNone(tavro)
            self.assertIsNotNone(ort)
            self.assertEqual(os.listdir(scratch), [])


@unittest.skipIf(os.environ.get("NEXO_SKIP_REAL_PUSH") == "1", "a sanitized build pushes too slowly")
@unittest.skipUnless(all(path.is_file() for path in (
    TOOLS / "bin/nginx", TOOLS / "bin/ffmpeg", TOOLS / "bin/ffprobe", TOOLS / push_bench.CLIP,
    BUILD / "bin/nexo-push")), "no nginx, ffmpeg, ffprobe, clip or nexo-push")
class PushTest(unittest.TestCase):
    """Short pushes of a small cut of the real clip through the build's own nexo-push. What counts
    is that each push is measured, never how fast it went."""

    def test_measures_a_push_from_the_camera_with_effects_and_one_of_the_application(self):
        with tempfile.TemporaryDirectory() as folder:
            tools = pathlib.Path(folder, "tools")
            for file in ("bin/nginx", "bin/ffprobe", "lib/ngx_rtmp_module.so"):
                (tools / file).parent.mkdir(parents=True, exist_ok=True)
                (tools / file).symlink_to(TOOLS / file)
            (tools / "media").mkdir()
            subprocess.run([str(TOOLS / "bin/ffmpeg"), "-nostdin", "-v", "error", "-i",
                            str(TOOLS / push_bench.CLIP), "-frames:v", "20", "-s", "320x180",
                            str(tools / push_bench.CLIP)], check=True)
            scratch = pathlib.Path(folder, "scratch")
            scratch.mkdir()
            with started_processes() as started, mock.patch.object(
                    push_bench.tempfile, "tempdir", str(scratch)):
                runs = push_bench.measure_all(BUILD, tools, 2, runs=(
                    ("Push720p/Effects", push_bench.CAMERA, "beauty", 0),
                    ("Push720p/ExternalPlain", push_bench.EXTERNAL, None, 0)))
            # nginx, both pushes and each ffprobe, all ended, and nothing left behind.
            self.assertGreaterEqual(len(started), 5)
            self.assertTrue(all(gone(process.pid) for process in started))
            self.assertEqual(list(scratch.iterdir()), [])
        for run in runs:
            with self.subTest(run["name"]):
                self.assertNotIn("error_message", run)
                self.assertGreater(run["recorded"], 1)
                self.assertLessEqual(run["recorded"], run["sent"] + 1)
                self.assertEqual(run["dropped"], max(0, run["sent"] - run["recorded"]))
                self.assertGreater(run["cores"], 0)
                self.assertEqual(run["ffprobe_warnings"], 0)


def filtered_png(width, rows):
    """An RGB PNG whose scan lines are written with the filters given beside them."""
    def encoded(kind, row, previous):
        out = bytearray()
        for i, value in enumerate(row):
            left = row[i - 3] if i >= 3 else 0
            up = previous[i]
            corner = previous[i - 3] if i >= 3 else 0
            guess = (0, left, up, (left + up) >> 1, person_clip.paeth(left, up, corner))[kind]
            out.append((value - guess) & 255)
        return bytes([kind]) + bytes(out)

    previous, lines = bytes(width * 3), []
    for kind, row in rows:
        lines.append(encoded(kind, row, previous))
        previous = row
    header = ppm_to_png.struct.pack(">IIBBBBB", width, len(rows), 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + ppm_to_png.chunk(b"IHDR", header) +
            ppm_to_png.chunk(b"IDAT", ppm_to_png.zlib.compress(b"".join(lines))) +
            ppm_to_png.chunk(b"IEND", b""))


class ScriptsUsageTest(unittest.TestCase):
    def test_a_missing_program_or_tool_is_named_in_one_line(self):
        # Before, road_trials.py, push_av_sync.py and push_roads.py ended in a traceback.
        scripts = pathlib.Path(os.environ["NEXO_SCRIPTS_DIR"])
        with tempfile.TemporaryDirectory() as folder:
            build = pathlib.Path(folder, "release")
            for script, says in (("road_trials.py", "nexo-road-trials is missing"),
                                 ("push_av_sync.py", "no nexo-push"),
                                 ("push_roads.py", "no nexo-push")):
                with self.subTest(script=script):
                    result = subprocess.run([sys.executable, str(scripts / script), str(build)],
                                            capture_output=True, text=True, timeout=60)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(says, result.stderr)
                    self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                    self.assertEqual(result.stdout, "")

    def test_the_row_of_effects_is_not_written_over_the_portrait(self):
        # Before, the row went over the portrait, or the footballer beside it, and exited 0.
        script = pathlib.Path(os.environ["NEXO_SCRIPTS_DIR"]).parent / "docs/effects_pictures.py"
        with tempfile.TemporaryDirectory() as folder:
            portrait = pathlib.Path(folder, "portrait.png")
            portrait.write_bytes(filtered_png(2, [(0, bytes(range(6)))] * 2))
            footballer = pathlib.Path(folder, "footballer.png")
            footballer.write_bytes(portrait.read_bytes())
            linked = pathlib.Path(folder, "linked.png")
            linked.symlink_to(portrait)
            for out in (portrait, linked, footballer):
                with self.subTest(out=out.name):
                    result = subprocess.run(
                        [sys.executable, str(script), str(BUILD), str(out), str(portrait)],
                        capture_output=True, text=True, timeout=600)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn("name another file", result.stderr)
                    self.assertEqual(portrait.read_bytes(), footballer.read_bytes())
        help = subprocess.run([sys.executable, str(script), "--help"], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(help.returncode, 0, help.stderr)
        self.assertTrue(help.stdout.startswith("Makes the row"), help.stdout)


class PersonClipTest(unittest.TestCase):
    def test_reads_every_filter_of_a_png(self):
        rows = [(kind, bytes((kind * 37 + i * 91) % 256 for i in range(9))) for kind in range(5)]
        with tempfile.TemporaryDirectory() as folder:
            path = pathlib.Path(folder, "rows.png")
            path.write_bytes(filtered_png(3, rows))
            self.assertEqual(person_clip.read_png(path), (3, 5, b"".join(row for _, row in rows)))
            path.write_bytes(filtered_png(3, rows)[:-40])
            with self.assertRaises(Exception):
                person_clip.read_png(path)

    def test_a_clip_is_not_written_over_what_it_is_made_from(self):
        # Before, the clip went over the background (read first) or the photograph, by their
        # names or through a link, and the script exited 0.
        script = pathlib.Path(os.environ["NEXO_SCRIPTS_DIR"], "person_clip.py")
        ffmpeg = TOOLS / "bin/ffmpeg"
        with tempfile.TemporaryDirectory() as folder:
            photo = pathlib.Path(folder, "photo.png")
            photo.write_bytes(filtered_png(2, [(0, bytes(range(6)))] * 2))
            background = pathlib.Path(folder, "background.y4m")
            background.write_bytes(b"YUV4MPEG2 W1280 H720 F30:1 C420mpeg2\nFRAME\n" +
                                   bytes(1280 * 720 * 3 // 2))
            linked = pathlib.Path(folder, "linked.png")
            linked.symlink_to(photo)
            kept = {photo: photo.read_bytes(), background: background.read_bytes()}
            for out, named in ((background, "BACKGROUND"), (linked, "PHOTO")):
                with self.subTest(out=out.name):
                    result = subprocess.run(
                        [sys.executable, str(script), str(ffmpeg), str(photo), str(background),
                         str(out)], capture_output=True, text=True, timeout=300)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(f"is the {named} ", result.stderr)
                    self.assertNotIn("Traceback", result.stderr)
                    for path, data in kept.items():
                        self.assertEqual(path.read_bytes(), data, path.name)

    @unittest.skipUnless(all(path.is_file() for path in (
        TOOLS / "bin/ffmpeg", TOOLS / push_bench.CLIP, TOOLS / push_bench.PERSON)),
        "no ffmpeg, clip or photograph")
    def test_the_photograph_slides_over_the_first_picture_and_back(self):
        with tempfile.TemporaryDirectory() as folder:
            clip = pathlib.Path(folder, "person.y4m")
            person_clip.make_clip(TOOLS / "bin/ffmpeg", TOOLS / push_bench.PERSON,
                                  TOOLS / push_bench.CLIP, clip, frames=4, fps=30)
            data = clip.read_bytes()
        header, _, body = data.partition(b"\n")
        self.assertEqual(header.split()[:4], [b"YUV4MPEG2", b"W1280", b"H720", b"F30:1"])
        frame = 6 + 1280 * 720 * 3 // 2
        self.assertEqual(len(body), 4 * frame)
        luma = [body[i * frame + 6:i * frame + 6 + 1280 * 720] for i in range(4)]
        background = person_clip.first_picture(TOOLS / push_bench.CLIP)[0]
        # Frames 0 to 3 stand at 0, 90, 180 and 90 pixels; the photograph is 1096 x 684 at row 18.
        row = (18 + 300) * 1280
        self.assertEqual(luma[2][row + 180:row + 1276], luma[0][row:row + 1096])
        self.assertEqual(luma[1], luma[3])
        self.assertEqual(luma[0][row + 1096:row + 1280], background[row + 1096:row + 1280])
        self.assertEqual(luma[0][:1280 * 18], background[:1280 * 18])


class TableTest(unittest.TestCase):
    @staticmethod
    def rows(runs):
        table = bench.Table({run["name"]: run for run in runs})
        bench.push_rows(table)
        return {row[0]: row for row in table.rows}

    @staticmethod
    def push(name, fps, dropped, cores):
        return push_bench.entry(name, {"fps": fps, "dropped": dropped, "sent": 600, "cores": cores})

    def test_shows_each_push_beside_the_one_without_effects(self):
        rows = self.rows([
            self.push("Push720p/Plain", 30.0, 0, 1.5),
            self.push("Push720p/Effects", 20.0, 200, 4.5),
            self.push("Push720p/ExternalPlain", 30.0, 0, 0.5),
            self.push("Push720p/ExternalEffects", 30.0, 0, 2.0),
            self.push("Push720p/Body", 18.0, 240, 4.0),
            push_bench.entry("Push720p/Face", {"fps": 30.0, "dropped": 5, "sent": 600,
                                               "dropped_percent": 0.83, "cores": 3.0,
                                               "cpu_ms_per_picture": 100.0, "load_average": 4.0}),
            push_bench.entry("Push720p/ExternalFace", {"fps": 30.0, "dropped": 0, "sent": 600,
                                                       "dropped_percent": 0.0, "cores": 3.0,
                                                       "load_average": 12.0}),
        ])
        live = "30.0 frames/s, <= 1 % dropped, 4 pinned cores, load < 10"
        self.assertEqual(
            rows["720p push of a person with body shaping of four parts and gestures, camera mode"]
            [1:], ("18.0 frames/s, dropped 240 of 600, 4.00 cores", live, "MISSES"))
        # Beside the push without effects, in processor time a picture; a figure taken at too
        # high a load is not judged.
        self.assertEqual(
            rows["720p push of a portrait with the six face effects, camera mode"][1:],
            ("30.0 frames/s, dropped 5 of 600, 3.00 cores, load 4.0", live, "meets"))
        self.assertEqual(
            rows["720p push of a portrait with the six face effects, external mode"][3],
            "not judged: load too high")
        camera = rows["720p push with effects, camera mode"]
        self.assertEqual(camera[1], "20.0 frames/s, dropped 200 of 600, 4.50 cores = 3.0 x without")
        self.assertIn("1.50 cores without", camera[2])
        self.assertEqual(camera[3], "MISSES")
        self.assertEqual(rows["720p push with effects, external mode"][3], "meets")
        self.assertEqual(rows["720p push without effects, camera mode"][3], "meets")

    def test_an_unmeasured_push_says_why(self):
        rows = self.rows([push_bench.entry("Push720p/Effects", reason="no ffprobe"),
                          self.push("Push720p/Plain", 30.0, 0, 1.5)])
        self.assertEqual(rows["720p push with effects, camera mode"][1], "not measured: no ffprobe")
        self.assertEqual(rows["720p push without effects, external mode"][1],
                         "not measured: no push benchmark in this build")
        # An effects run that failed leaves the body run of its mode in the table.
        self.assertEqual(
            rows["720p push of a person with body shaping of four parts and gestures, camera mode"]
            [1], "not measured: no push benchmark in this build")


class WireTest(unittest.TestCase):
    def test_reads_rtp_past_its_extensions_and_padding_and_nothing_else(self):
        header = bytes([0xB0, 100, 0, 7, 0, 0, 0, 9, 0, 0, 0, 5])
        extension = bytes([0xBE, 0xDE, 0, 1, 0x51, 0, 3, 0])
        cases = (
            ("media with padding", header + extension + b"abc" + bytes([0, 2]),
             (5, 7, 9, 3, False, (1,), 100)),
            ("nothing but padding", header + extension + bytes([0, 0, 3]),
             (5, 7, 9, 0, False, (), 100)),
            ("the end of a picture",
             header[:1] + bytes([0xE4]) + header[2:] + extension + b"e" + bytes([0, 2]),
             (5, 7, 9, 1, True, (5,), 100)),
            ("padding beyond the packet", header + extension + bytes([40]), None),
            ("a sender report", bytes([0x80, 200]) + bytes(26), None),
            ("signalling", bytes([0x80, 204]) + bytes(14), None),
            ("too short", header[:11], None),
        )
        for name, datagram, fields in cases:
            with self.subTest(name):
                self.assertEqual(loss_bench.read_rtp(datagram), fields)

    def test_units_that_begin_in_a_payload(self):
        cases = (
            ("one unit", bytes([0x65, 1, 2]), (5,)),
            ("aggregated", bytes([0x78, 0, 2, 0x67, 1, 0, 1, 0x68, 0, 2, 0x06, 9]), (7, 8, 6)),
            ("the start of a fragment", bytes([0x7C, 0x85, 1]), (5,)),
            ("the rest of a fragment", bytes([0x7C, 0x05, 1]), ()),
        )
        for name, payload, types in cases:
            with self.subTest(name):
                self.assertEqual(loss_bench.unit_types(payload), types)

    # The same stream and losses as the peer's own test of its account, which it must match.
    def test_accounts_for_the_pictures_as_the_peer_does(self):
        sps, idr, inter = (7,), (5,), (1,)
        # Pictures 0 and 4 are key frames; the end of picture 6 never comes.
        stream = [(0, sps, False), (0, idr, True), (1, inter, True), (2, inter, False),
                  (2, inter, True), (3, inter, True), (4, sps, False), (4, idr, True),
                  (5, inter, True), (6, inter, False)]
        cases = (
            ("nothing lost", [], (7, 6, 1, 0)),
            ("the middle of a picture", [4], (7, 4, 2, 1)),
            ("between two pictures: the next waits for a key frame", [3], (7, 4, 1, 2)),
            ("a whole picture", [2], (6, 3, 1, 2)),
            ("the start of a key frame", [6], (7, 4, 1, 2)),
            ("the middle of a picture, sent again later", [4], (7, 6, 1, 0)),
        )
        for name, lost, account in cases:
            with self.subTest(name):
                records = [(number, number in lost,
                            loss_bench.Rtp(1, number, picture * 3000, 2, marker, units))
                           for number, (picture, units, marker) in enumerate(stream)]
                if "sent again" in name:
                    records += [(20, False, records[number][2]) for number in lost]
                # Audio and padding are not pictures.
                records += [(30, False, loss_bench.Rtp(2, 0, 0, 50, True, (1,))),
                            (31, True, loss_bench.Rtp(1, 0, 0, 0, False, ()))]
                self.assertEqual(
                    tuple(loss_bench.peer_account(records, video=1).values()), account)

    def test_counts_pictures_lost_packets_and_their_way_back(self):
        video, audio = 1, 2

        def rtp(ssrc, number, stamp, size):
            return loss_bench.Rtp(ssrc, number, stamp, size, True, (7,) if size else (),
                                  96 if ssrc == video else 111)

        records = [
            (0.00, False, rtp(video, 10, 900, 1000)),
            (0.01, True, rtp(video, 11, 900, 1000)),  # Back in the second copy, 50 ms later.
            (0.02, True, rtp(video, 11, 900, 0)),  # Padding that shares its number.
            (0.03, False, rtp(video, 11, 900, 0)),
            (0.03, False, rtp(audio, 4, 960, 50)),
            (0.04, False, rtp(video, 12, 3900, 1000)),
            (0.06, False, rtp(video, 11, 900, 1000)),
            (0.07, True, rtp(video, 11, 900, 1000)),  # A copy more, lost: no new loss.
            (0.08, True, rtp(audio, 5, 1920, 50)),  # Never back.
        ]
        figures = loss_bench.wire_figures(records)
        self.assertEqual(figures["sent"], 2)
        self.assertEqual((figures["padding"], figures["padding_lost"]), (2, 1))
        self.assertEqual((figures["lost_media"], figures["unrecovered"]), (2, 1))
        # The audio packet never came back; every video packet did.
        self.assertEqual(figures["unrecovered_pictures"], 0)
        records.append((0.09, True, rtp(video, 13, 6900, 1000)))
        self.assertEqual(loss_bench.wire_figures(records)["unrecovered_pictures"], 1)
        self.assertAlmostEqual(figures["longest_recovery_ms"], 50)

    # A reconnection publishes again on streams of its own, whose numbers and stamps start
    # afresh: each publish's pictures, losses and padding count, and the peer, which receives
    # each publish afresh, writes each one's from its own key frame.
    def test_counts_every_publish_of_the_push(self):
        def rtp(ssrc, number, stamp, size, units=(1,), kind=96):
            return loss_bench.Rtp(ssrc, number, stamp, size, True, units if size else (), kind)

        first, second = 1, 3
        records = [
            (0.00, False, rtp(first, 10, 900, 1000, (7,))),
            (0.01, True, rtp(first, 11, 3900, 1000)),  # Never back.
            (0.02, False, rtp(first, 12, 6900, 1000)),
            (0.02, False, rtp(2, 4, 960, 50, kind=111)),  # The first publish's sound.
            (0.03, True, rtp(first, 13, 6900, 0)),
            # The second publish, smaller than the first.
            (0.50, False, rtp(second, 10, 900, 1000)),  # Before its key frame.
            (0.51, False, rtp(second, 11, 3900, 1000, (7,))),
            (0.52, True, rtp(second, 12, 3900, 0)),
            (0.53, False, rtp(4, 4, 960, 50, kind=111)),  # Its sound.
        ]
        figures = loss_bench.wire_figures(records)
        self.assertEqual(figures["sent"], 5)
        self.assertEqual((figures["padding"], figures["padding_lost"]), (2, 2))
        self.assertEqual((figures["lost_media"], figures["unrecovered"]), (1, 1))
        self.assertEqual(figures["unrecovered_pictures"], 1)
        self.assertEqual(
            {name: figures[f"due_{name}"]
             for name in ("received", "written", "incomplete", "behind_a_loss")},
            {"received": 4, "written": 2, "incomplete": 0, "behind_a_loss": 2})

    def test_the_table_holds_the_pictures_written_against_those_sent(self):
        def run(loss, written, warnings):
            return loss_bench.entry(f"VrtcLoss/{loss}", {
                "sent": 240, "written": written, "ffprobe_warnings": warnings, "lost_media": 30,
                "median_recovery_ms": 12, "longest_recovery_ms": 150, "padding": 900,
                "padding_lost": 90})
        cases = (((238, 0), "meets"), ((237, 0), "MISSES"), ((240, 1), "MISSES"))
        for (written, warnings), expected in cases:
            with self.subTest(written=written, warnings=warnings):
                table = bench.Table({"VrtcLoss/10": run(10, written, warnings)})
                bench.loss_rows(table)
                rows = {row[0]: row for row in table.rows}
                row = rows["vrtc push, 640x360 at 800 kbit/s, 10 % of its RTP lost on the way in"]
                self.assertIn(f"{written} of 240 pictures written", row[1])
                self.assertEqual(row[3], expected)
                self.assertEqual(
                    rows["vrtc push, 640x360 at 800 kbit/s, 20 % of its RTP lost on the way in"][1],
                    "not measured: no loss benchmark in this build")


@unittest.skipIf(os.environ.get("NEXO_SKIP_REAL_PUSH") == "1", "a sanitized build pushes too slowly")
@unittest.skipUnless(all(path.is_file() for path in (
    TOOLS / "bin/ffprobe", TOOLS / loss_bench.CLIP, BUILD / "bin/nexo-push",
    BUILD / "bin/nexo-vrtc-peer")), "no ffprobe, clip, nexo-push or nexo-vrtc-peer")
class LossPushTest(unittest.TestCase):
    def test_measures_a_push_through_loss_and_ends_what_it_started(self):
        with started_processes() as started, tempfile.TemporaryDirectory() as home, \
                mock.patch.dict(os.environ, {"HOME": home, "XDG_CACHE_HOME": "",
                                             "XDG_DATA_HOME": ""}):
            # Pushed until the wire shows 60 pictures, as many as 3 s give on an idle machine:
            # a starved one may take far longer to send them.
            (run,) = loss_bench.measure_all(BUILD, TOOLS, seconds=3, losses=(10,), pictures=60)
            # What the pusher keeps of its own went with the script's folder.
            self.assertEqual(list(pathlib.Path(home).iterdir()), [])
        self.assertTrue(all(gone(process.pid) for process in started))
        self.assertNotIn("error_message", run)
        # Some of what was lost came back in a second copy.
        self.assertGreater(run["lost_media"], run["unrecovered"])
        self.assertGreater(run["padding"], 0)
        # Every picture that got through is accounted for, as the wire shows it: written, short
        # of a packet that never came through again (once the push had ended, nobody was left to
        # send it) or whose end never left, or whole but behind such a one, waiting for a key
        # frame. How many the push's end cuts short depends on the machine's speed as it ends; the
        # account does not.
        names = ("received", "written", "incomplete", "behind_a_loss")
        self.assertEqual({name: run[f"peer_{name}"] for name in names},
                         {name: run[f"due_{name}"] for name in names})
        self.assertEqual(run["peer_received"], run["peer_written"] + run["peer_incomplete"] +
                         run["peer_behind_a_loss"])
        self.assertEqual(run["written"], run["peer_frames"])
        self.assertEqual(run["written"], run["peer_written"])
        self.assertEqual(run["ffprobe_warnings"], 0)


class PushAvSyncTest(unittest.TestCase):
    # Before, the first argument was taken for the build folder whatever it was, and --help
    # started a server from a folder named after it and ended in a traceback.
    def test_the_command_line_is_read_before_anything_starts(self):
        with mock.patch.object(push_av_sync.push_bench, "Nginx") as nginx:
            for argv, code in ((["--help"], 0), (["--bogus"], 2), (["a", "b"], 2)):
                with self.subTest(argv=argv), contextlib.redirect_stdout(io.StringIO()), \
                        contextlib.redirect_stderr(io.StringIO()) as err:
                    with self.assertRaises(SystemExit) as exit:
                        push_av_sync.main(argv)
                    self.assertEqual(exit.exception.code, code)
                    if code:
                        self.assertIn("unrecognized arguments", err.getvalue())
            nginx.assert_not_called()


if __name__ == "__main__":
    unittest.main()
