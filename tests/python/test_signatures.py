"""Every public callable of the module states its parameters, and every awaitable twin repeats
the parameters of the blocking call it mirrors."""
import inspect

import tarnwick


def public_callables():
    for name in tarnwick.__all__:
        obj = getattr(tarnwick, name)
        if isinstance(obj, type):
            if issubclass(obj, BaseException):
                continue
            if obj.__text_signature__ is not None:
                yield name, obj, obj
            for attr, value in vars(obj).items():
                if not attr.startswith("_") and callable(value):
                    yield f"{name}.{attr}", getattr(obj, attr), obj
        elif callable(obj):
            yield name, obj, None


def test_every_public_callable_has_a_signature():
    failures = []
    for qualified, fn, _ in public_callables():
        try:
            inspect.signature(fn)
        except (TypeError, ValueError) as e:
            failures.append(f"{qualified}: {e}")
    assert not failures, failures


def twin_pairs():
    for qualified, fn, owner in public_callables():
        if not qualified.endswith("_async"):
            continue
        base = qualified[: -len("_async")]
        if owner is None:
            yield qualified, fn, getattr(tarnwick, base)
        elif base.endswith(".create"):
            # The awaitable constructor mirrors the class call itself.
            yield qualified, fn, owner
        else:
            yield qualified, fn, getattr(owner, base.rsplit(".", 1)[1])


def test_every_twin_repeats_its_blocking_parameters():
    pairs = list(twin_pairs())
    assert len(pairs) >= 40
    for qualified, twin, plain in pairs:
        assert twin.__text_signature__ == plain.__text_signature__, qualified
        assert inspect.signature(twin) == inspect.signature(plain), qualified


def test_signatures_come_from_the_docstring_line():
    # The first docstring line names the callable and carries the parameters shown by help().
    for qualified, fn, owner in public_callables():
        if fn is owner:
            continue
        short = qualified.rsplit(".", 1)[-1]
        sig = fn.__text_signature__
        assert sig is not None, qualified
        assert not (fn.__doc__ or "").startswith(short + "("), qualified
