# End-to-end tests skip when the pieces they drive are not built; say why.
def pytest_configure(config):
    chars = config.option.reportchars or ""
    if "s" not in chars and "a" not in chars:
        config.option.reportchars = chars + "s"
