"""The image faces of the Sandbox: the BaseImage, Image and EnsuredImage classes, and
`build_image` / `ensure_image` with their twins over the control-plane stand-in."""

import pytest

import tarnwick

R = tarnwick.Region.us_east_1()
AL2023_REF = "public.ecr.aws/amazonlinux/amazonlinux:2023-minimal"


# ----- BaseImage ---------------------------------------------------------------------------


def test_base_image_values():
    b = tarnwick.BaseImage("a", "b")
    assert (b.name, b.docker_ref, b.working_dir) == ("a", "b", "")
    assert repr(b) == 'BaseImage(name="a", docker_ref="b")'
    assert tarnwick.BaseImage("", "", working_dir="/w").working_dir == "/w"
    assert tarnwick.BaseImage("a", "b") is not b and tarnwick.BaseImage("a", "b") != b
    al = tarnwick.BaseImage.al2023()
    assert (al.name, al.docker_ref, al.working_dir) == ("al2023-1", AL2023_REF, "")
    with pytest.raises(TypeError):
        tarnwick.BaseImage("a")
    with pytest.raises(TypeError):
        tarnwick.BaseImage(1, "b")
    with pytest.raises(AttributeError):
        b.name = "c"


def test_base_image_from_dockerfile():
    text = "# build\nfrom --platform=linux/arm64 repo/img@sha256:abcd AS build\nRUN x\nFROM other:1\n"
    b = tarnwick.BaseImage.from_dockerfile(text)
    assert (b.name, b.docker_ref, b.working_dir) == ("al2023-1", "repo/img@sha256:abcd", "")
    for bad in ["RUN echo\n", "", "FROM --platform=x\n"]:
        with pytest.raises(tarnwick.InvalidArgError, match="the Dockerfile has no FROM"):
            tarnwick.BaseImage.from_dockerfile(bad)
    with pytest.raises(TypeError):
        tarnwick.BaseImage.from_dockerfile(b"FROM a")


def test_image_classes_are_not_constructible():
    for cls in (tarnwick.Image, tarnwick.EnsuredImage):
        with pytest.raises(TypeError):
            cls()


def test_a_new_sandbox_has_no_image(control_plane, use_peers):
    use_peers()
    assert tarnwick.Sandbox(R).image is None
