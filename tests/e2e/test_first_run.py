"""A newcomer's first starts: each way a first start cannot work ends with one plain line
saying what to do, after the error itself."""

from conftest import ROOT, stop, wait_for

# The shipped example; the sandbox has no host key or certificate for the example services.
EXAMPLE = (ROOT / "packaging" / "connector-config.yaml").read_text().replace(
    "disable_example_services: false", "disable_example_services: true")
NEEDS_CONFIG = ("the connector needs /opt/zorlin/connector-config.yaml with command_center_url, "
                "api_key_secret and connector_name filled in")
EXAMPLE_VALUES = "/opt/zorlin/connector-config.yaml still holds the example values"
NO_TUNNEL = "no tunnel until the command center answers"


def test_missing_or_broken_configuration_says_what_the_file_needs(sandbox):
    for text in (None, "command_center_url: [\n", "api_key_secret: k-first-run-1\n"):
        if text is None:
            sandbox.config_path.unlink(missing_ok=True)
        else:
            sandbox.write_config(text)
        code, out, _ = sandbox.run()
        assert code == 0
        log = sandbox.log_text()
        lines = log.splitlines()
        # The error first, then what to do, as the last line.
        assert "[EROR]" in lines[-2] and NEEDS_CONFIG in lines[-1], log
        assert NEEDS_CONFIG in out


def test_the_shipped_example_says_to_put_in_real_values_and_when_the_next_try_is(sandbox):
    sandbox.write_config(EXAMPLE)
    p = sandbox.start()
    # The example's command center does not resolve in the test's namespace: the first fetch
    # fails, and that is said once.
    wait_for(lambda: NO_TUNNEL in sandbox.log_text(), what="the first fetch's hint")
    code, _, _ = stop(p)
    assert code == 0
    log = sandbox.log_text()
    assert log.count(EXAMPLE_VALUES) == 1 and "[WARN]" in log
    assert log.count(NO_TUNNEL) == 1
    assert "the next try is in 10m0s, SIGHUP tries at once" in log
