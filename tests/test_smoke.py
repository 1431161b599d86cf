import numpy as np
import qor_srm

def test_worked_example():
    obj = qor_srm.SRM2D_u8(np.array([[0, 30, 60]], np.uint8), 32)
    obj.segment()
    assert obj.get_result().tolist() == [[15, 15, 60]]
