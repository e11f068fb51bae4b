inherited F: TF [2]
  X = $FF
  inline Fr: TFrame1
    V = -12
  end
end
