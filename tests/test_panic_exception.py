"""The panic exception is reachable under the name it carries, `morvane.PanicException`, from import
on, so it survives pickling: a process-pool worker that panics hands the panic itself to the parent."""

import subprocess
import sys
import textwrap


def run_script(script: str, env: dict | None = None) -> subprocess.CompletedProcess:
    """Runs `script` in a fresh interpreter, where nothing has panicked yet."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env, capture_output=True, text=True,
                          timeout=120)


def test_the_class_is_reachable_by_its_name_and_pickles_from_import_on():
    out = run_script("""
        import pickle
        import morvane
        from morvane import PanicException

        cls = morvane.PanicException
        print(cls is PanicException, f"{cls.__module__}.{cls.__qualname__}", "PanicException" in morvane.__all__)
        print(cls.__bases__ == (BaseException,), issubclass(cls, Exception))
        again = pickle.loads(pickle.dumps(cls("a panic's text")))
        print(type(again) is cls, again.args)
    """)
    assert out.stdout.splitlines() == ["True morvane.PanicException True", "True False",
                                       "True (\"a panic's text\",)"], out.stderr


def test_a_process_pool_worker_that_panics_reports_the_panic(standin_env):
    # The worker uses the parent's Client in a forked child: the fork guard panics there, and the
    # panic travels back pickled.
    out = run_script("""
        import concurrent.futures, multiprocessing, os
        import morvane

        client = morvane.Client()
        client.info()  # the parent uses the runtime first

        def work():
            return client.info()

        with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("fork")) as pool:
            try:
                pool.submit(work).result(timeout=60)
            except BaseException as e:
                parent = f"created by process {os.getpid()};"
                print(type(e) is morvane.PanicException, str(e).split(" - ")[0], parent in str(e))
    """)
    assert out.stdout.splitlines() == ["True Forked process detected True"], out.stderr
    assert [c["method"] for c in standin_env.grpc_calls()] == ["GetMorvaneInfo"]  # the child sent nothing
